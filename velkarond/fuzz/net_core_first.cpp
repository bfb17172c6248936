// The first message of a Core(1) stream as any peer may send it, handled by
// the sync service's first step against a fake hub whose set holds a few
// objects, under each access a peer may have: reading never fails badly,
// nothing is answered, taken in or fetched that the access forbids, a want
// is answered only with held objects asked for, only ops outside the sync
// protocol are drained, and only ops 1 and 5 mark older software.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "crypto/derive.hpp"
#include "encoding/codec.hpp"
#include "velkarond/net/sync_first.hpp"

namespace {

namespace sm = velkaron_sync::message;
using velkarond::net::Access;
using velkarond::net::Bytes;
using velkarond::net::FirstStep;
using velkarond::net::Key32;
using velkarond::net::Message;

Access access_of(std::uint8_t b) {
    Key32 k{};
    k.fill(0x5a);
    switch (b % 6) {
        case 0: return Access::full();
        case 1: return Access::pairing_log(k);
        case 2: return Access::person_log(k);
        case 3: return Access::read_only();
        case 4: return Access::push_only();
        default: return Access::refused();
    }
}

// One set of three small objects, named by their hashes, under any label.
class FakeHub final : public velkarond::net::FirstView {
  public:
    FakeHub(Access access, bool waiting) : access_(access), waiting_(waiting) {
        for (std::uint8_t i = 1; i <= 3; ++i) {
            Bytes object(i * 10u, i);
            held_.emplace(velkaron_crypto::derive::hash(object), std::move(object));
        }
    }
    Access access(const Key32&) override {
        ++asked;
        return access_;
    }
    std::vector<Message> answer_want(const Key32& label, std::span<const Key32> ids) override {
        return sm::answer_want(label, ids, [&](const Key32& id) -> std::optional<Bytes> {
            auto it = held_.find(id);
            if (it == held_.end()) return std::nullopt;
            return it->second;
        });
    }
    std::pair<std::vector<Key32>, bool> lacking(const Key32&, std::span<const Key32> ids) override {
        std::vector<Key32> missing;
        for (const auto& id : ids) {
            if (!held_.contains(id)) missing.push_back(id);
        }
        return {std::move(missing), waiting_};
    }
    bool holds(const Bytes& object) const {
        auto it = held_.find(velkaron_crypto::derive::hash(object));
        return it != held_.end() && it->second == object;
    }

    int asked = 0;

  private:
    Access access_;
    bool waiting_;
    std::map<Key32, Bytes> held_;
};

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto value = velkaron_encoding::codec::decode(std::span<const std::uint8_t>(data + 1, size - 1));
    if (!value) return 0;
    const Access access = access_of(data[0]);
    FakeHub hub(access, (data[0] & 0x80) != 0);
    const auto step = first_step(hub, *value);
    const auto m = velkarond::net::from_value(*value);
    using Kind = FirstStep::Kind;

    if (!m) {
        // Not a sync message: reset, or drained when only its op is unknown.
        const auto* unknown = m.error().sync ? m.error().sync->get_if<velkaron_sync::error::SyncError::UnknownOp>()
                                             : nullptr;
        check(!m.error().sync || !unknown || step.kind == Kind::Drain);
        check(unknown || step.kind == Kind::Reset);
        check(step.kind == Kind::Reset || step.kind == Kind::Drain);
        check(step.older.has_value() == (unknown && (unknown->op == 1 || unknown->op == 5)));
        if (unknown) check(unknown->op != 2 && unknown->op != 3 && unknown->op != 4 && unknown->op != 6 && unknown->op != 7);
        check(hub.asked == 0);
        (void)m.error().text();
        return 0;
    }
    // A message read back from its record is the same message.
    auto again = velkarond::net::from_value(velkarond::net::to_value(*m));
    check(again && *again == *m);
    check(!step.older && step.label == m->label);

    if (const auto* want = std::get_if<sm::Want>(&m->body)) {
        check(step.kind == Kind::Finish);
        check(access.reads() || step.answers.empty());
        for (const auto& answer : step.answers) {
            const auto* objects = answer.objects();
            check(objects && answer.label == m->label);
            for (const auto& o : objects->objects) {
                check(hub.holds(o));
                const Key32 id = velkaron_crypto::derive::hash(o);
                check(std::find(want->ids.begin(), want->ids.end(), id) != want->ids.end());
            }
        }
    } else if (const auto* objects = std::get_if<sm::Objects>(&m->body)) {
        check(step.kind == (access.writes() ? Kind::Ingest : Kind::Nothing));
        if (step.kind == Kind::Ingest) check(step.objects == objects->objects && step.access == access);
    } else if (const auto* ids = std::get_if<sm::IdList>(&m->body)) {
        if (!access.announces()) {
            check(step.kind == Kind::Nothing);
        } else {
            check(step.kind != Kind::Reset && step.kind != Kind::Drain && step.kind != Kind::Ingest);
            for (const auto& id : step.missing) {
                check(std::find(ids->ids.begin(), ids->ids.end(), id) != ids->ids.end());
            }
            check((step.kind == Kind::Fetch) == !step.missing.empty());
        }
    } else if (m->turn()) {
        check(step.kind == Kind::Exchange && step.turn && *step.turn == *m);
    } else {
        check(step.kind == Kind::Reset);
    }
    return 0;
}

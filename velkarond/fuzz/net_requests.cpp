// Rendezvous and relay requests of any bytes from any class of asker, with
// fake handlers: reading never fails badly, every reply is a handler's
// record, {0: 1} or a refusal 1, 3 or 5, a relay that goes ahead always has
// a budget from a hosting, and Core(4) never serves a hosting whose grant
// lacks rendezvous.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "velkarond/fuzz/asker_kinds.hpp"
#include "velkarond/fuzz/request_run.hpp"
#include "velkarond/net/requests.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace {

namespace peer = velkarond::daemon::peer;
namespace rendezvous = velkarond::rendezvous;
namespace hosting = velkarond::hosting;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkarond::daemon::Key32;
using velkarond::daemon::PeerKind;
using velkarond::daemon::SessionRef;
using velkarond::daemon::Token16;

using velkarond::fuzzing::filled;
using velkarond::fuzzing::kind_of;
std::shared_ptr<velkarond::tests::BareSession> bare() {
    return std::make_shared<velkarond::tests::BareSession>(filled(0xa1), filled(0xd9));
}

// A text under key 0 marks a reply as coming from a handler, which lets allowed tell it from the
// numeric replies.
Record named(const char* name) { return Record().with(0, std::string_view(name)); }

// Filled in by the fake handlers while the request is answered and read afterwards by the entry
// point. The reply alone would not show whether a relay had a budget.
struct Seen {
    bool relayed = false;
    bool budget = false;
    bool hosted_introduction = false;
};

// Keeps a bare pointer to Seen, so that object has to outlive the services holding these handlers.
struct Handlers final : rendezvous::Handlers {
    Seen* seen;
    explicit Handlers(Seen* s) : seen(s) {}
    std::vector<velkarond::daemon::SocketAddr> read_addresses(const Value*) override { return {}; }
    Record connect_among(const SessionRef&, std::vector<rendezvous::Present>) override {
        seen->hosted_introduction = true;
        return named("among");
    }
    Record connect_contact(const SessionRef&, const Key32&) override { return named("contact"); }
    Record connect(const SessionRef&) override { return named("connect"); }
    asio::awaitable<Record> connect_holder_among(SessionRef, std::vector<rendezvous::Present>, Token16) override {
        co_return named("holder");
    }
    void incoming(const SessionRef&, const Record&) override {}
    void contact_incoming(const Key32&, const Record&) override {}
    void heard_addresses(const Record&) override {}
    void answered(const SessionRef&, const Record&) override {}
    std::optional<Token16> holder_token(const PeerKind&, const Record& request) override {
        // Takes a 16-byte field 1 that starts with 1 and ignores its other bytes.
        // Hosting::token_owner wants a first byte of 2, so a token belongs to at most one of the
        // two fakes.
        const auto* f = request.get(1);
        if (!f || !f->as_bytes() || f->as_bytes()->size() != 16 || (*f->as_bytes())[0] != 1) return std::nullopt;
        return Token16{1};
    }
    Record relay_holder(const SessionRef&, const Record&) override { return named("relay holder"); }
    Record relay_holder_to(const SessionRef&, SessionRef, Budget b, const Token16&) override {
        seen->relayed = true;
        // Noted rather than checked here, so that a null budget reaches the abort in the entry
        // point.
        seen->budget = b != nullptr;
        return named("relay holder to");
    }
    Record relay_to(const SessionRef&, SessionRef, Budget b) override {
        seen->relayed = true;
        seen->budget = b != nullptr;
        return named("relay to");
    }
    Record open_relay(const SessionRef&, const Record&) override { return named("open relay"); }
};

// Each low bit of flags switches one answer: 1 and 2 set the two booleans of the entry, 4 grants a
// relay budget, 8 lets a token have an owner, 16 makes hosts_me true. With flags 12 a token
// starting with 2 has an owner and a budget exists, yet both booleans of its entry are false.
struct Hosting final : hosting::Handlers {
    std::uint8_t flags;
    explicit Hosting(std::uint8_t f) : flags(f) {}
    hosting::Serving entry() const { return {filled(0x33), (flags & 1) != 0, (flags & 2) != 0}; }
    std::vector<hosting::Serving> serving() override { return {entry()}; }
    // Somebody is present whatever the flags say, so an introduction can't fail to happen merely
    // because nobody was there.
    std::vector<rendezvous::Present> present_of(const Key32&) override {
        return {{filled(0xb9), bare(), {}}};
    }
    std::optional<hosting::Serving> token_owner(const Token16& t) override {
        if (t[0] != 2 || !(flags & 8)) return std::nullopt;
        return entry();
    }
    hosting::Budget relay_budget(const Key32&, const hosting::Serving&) override {
        // A null pointer stands for no budget, which the relay handlers above record as false.
        if (!(flags & 4)) return nullptr;
        return std::make_shared<std::atomic<std::uint64_t>>(100);
    }
    bool hosts_me(const Key32&) override { return (flags & 16) != 0; }
    void told_waiting(const Key32&, const Key32&) override {}
};


// Passes a lone text, a lone 1, or a 0 with a code of 1, 3 or 5. So {0: 0, 1: 3} is fine, while
// {0: 0, 1: 2} and {0: 1, 1: 3} are not.
bool allowed(const Record& reply) {
    const auto* op = reply.get(0);
    if (!op) return false;
    if (op->as_text()) return reply.size() == 1;
    const auto* n = op->as_int();
    if (!n) return false;
    if (n->get() == 1) return reply.size() == 1;
    if (n->get() != 0 || reply.size() != 2) return false;
    const auto* code = reply.get(1)->as_int();
    return code && (code->get() == 1 || code->get() == 3 || code->get() == 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = velkarond::fuzzing::request_after_two(data, size);
    if (!request) return 0;
    // Declared before services, so it is destroyed after them and the pointer inside Handlers
    // stays valid throughout.
    Seen seen;
    velkarond::net::Services services;
    services.rendezvous = std::make_shared<Handlers>(&seen);
    services.hosting = std::make_shared<Hosting>(data[1]);
    // Bit 32 of the same byte that Hosting takes as flags, which itself tests only the bits up to
    // 16.
    const bool helping = (data[1] & 32) != 0;
    services.helps = [helping] { return helping; };
    // Bit 8 picks the stream, while the whole byte also goes to kind_of.
    const bool core4 = (data[0] & 8) != 0;
    const rendezvous::Asker asker{bare(), kind_of(data[0])};

    const auto reply = velkarond::fuzzing::answer_once(services, asker, core4, *request);
    if (!reply) std::abort();
    // An empty inner reply is accepted as no answer; only a record that is there has to fit.
    if (*reply && !allowed(**reply)) std::abort();
    // A relay needs all three: a budget, helping switched on, and a stream other than Core(4).
    // With data[1] at 36 (32 + 4) help and budget are both there, so a relay is allowed if bit 8
    // of data[0] is clear.
    if (seen.relayed && (!seen.budget || !helping || core4)) std::abort();
    // Bit 2 is the second boolean of the hosting entry, without which its people must not be
    // introduced.
    if (seen.hosted_introduction && !(data[1] & 2)) std::abort();
    return 0;
}

// What the guardians gave back, read by `copies_in` from a core on the
// in-memory file model whose account and two relationship spaces start
// from states decoded from arbitrary bytes. Bob guards through a persona,
// carol's record names a person to recover; both carry held copies. The
// first byte picks the one-copy flag and the person (the one carol's
// record names, zero, bob, or 32 bytes of the input); then each of the
// three spaces takes two bytes of length and a canonical state record
// (one that does not read leaves it empty). `copies_in` never crashes,
// lists each space once, and lists only spaces the core holds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/keys_of.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace recovering_copies_fuzz {

namespace core = velkarond::core;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;

const core::Id HELPED{0x77};

struct Someone {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    const core::Id& id() const { return created.log.id(); }
};

// A space as written, with its entries in order.
struct Kept {
    Space space;
    std::vector<SealedEntry> entries;

    void write(const Someone& who, std::vector<SpaceOp> ops) {
        auto sealed = space.write(who.created.log, who.device.signing, std::move(ops), 2);
        if (!sealed) {
            std::fprintf(stderr, "recovering copies: %s\n", sealed.error().message().c_str());
            std::abort();
        }
        entries.push_back(*sealed);
    }
};

Kept made(const Someone& author, std::uint64_t kind, std::vector<const Someone*> members,
          std::vector<SpaceOp> genesis) {
    std::vector<velkaron_crypto::hybrid::HybridPublicKey> recipients;
    std::vector<velkaron_space::space::IdentityRef> states;
    for (const Someone* p : members) {
        recipients.push_back(p->created.identity_key.public_key());
        states.push_back(p->created.log.state());
    }
    const auto& log = author.created.log;
    const auto& key = author.device.signing;
    // No genesis ops: the author alone owns it.
    auto m = genesis.empty() ? Space::create(NodeKind::uint(kind), log, key, recipients, 1)
                             : Space::create_with(NodeKind::uint(kind), log, key, recipients, std::move(genesis), 1);
    if (!m) std::abort();
    Kept k{std::move(m->space), {m->genesis}};
    k.space.set_identities(states);
    return k;
}

struct World {
    Someone me, bob, carol;
    Kept first = made(me, 2, {&me}, {});
    Kept second = made(me, 2, {&me}, {});
    Kept with_bob = made(me, 3, {&me, &bob}, relationship::genesis_ops(me.id(), bob.id()));
    Kept with_carol = made(me, 3, {&me, &carol}, relationship::genesis_ops(me.id(), carol.id()));
    Kept mine = made(me, 1, {&me}, {});
    MemFs fs;
    std::unique_ptr<core::Core> c;

    World() {
        mine.write(me, {account::create_contact(bob.id(), "b", with_bob.space.id(), true, true)});
        mine.write(me, {account::create_contact_for(carol.id(), "c", std::nullopt, with_carol.space.id(), true, true,
                                                    std::nullopt, HELPED)});
        mine.write(me, {account::create_persona("guardian", core::Id{1}, core::Id{2}, bob.id())});
        with_bob.write(bob, {relationship::create_held(first.space.id())});
        with_bob.write(bob, {relationship::create_held(second.space.id())});
        with_carol.write(carol, {relationship::create_held(second.space.id())});
        with_carol.write(carol, {relationship::create_held(first.space.id())});
        // A copy she names but has not given back: not listed.
        with_carol.write(carol, {relationship::create_held(core::Id{0x31})});
        with_carol.write(carol, {relationship::create_held(second.space.id())});

        velkarond::paths::Paths paths;
        paths.data_dir = "/data";
        fs.mkdirs("/data");
        fs.put("/data/format", Bytes{'2', '\n'});
        fs.put("/data/identity.log", framed(core::log_bytes(me.created.log)));
        fs.mkdirs(paths.others());
        for (const Someone* p : {&bob, &carol}) {
            fs.put(paths.others() / velkaron_encoding::text::hex(p->id()), framed(core::log_bytes(p->created.log)));
        }
        for (const Kept* k : {&first, &second, &with_bob, &with_carol, &mine}) {
            std::vector<Bytes> records;
            for (const auto& e : k->entries) records.push_back(e.encode());
            const auto dir = paths.spaces() / velkaron_encoding::text::hex(k->space.id());
            fs.mkdirs(dir);
            fs.put(dir / "entries.log", framed(records));
        }
        auto keys = std::make_shared<const velkarond::keys::Keys>(keys_of(me.device));
        auto loaded = core::Core::load(paths, keys, fs);
        if (!loaded || !loaded->account()) std::abort();
        c = std::make_unique<core::Core>(std::move(*loaded));
        for (const Kept* k : {&first, &second, &with_bob, &with_carol, &mine}) {
            if (!core::open_in(c->holders, k->space.id())) std::abort();
        }
        // Carol gives back every copy she carries and this core holds, once
        // each, in her order.
        const auto given = velkarond::recovering::copies_in(*c, HELPED);
        if (given.size() != 2 || given[0].first != second.space.id() || given[1].first != first.space.id() ||
            given[0].second.empty()) {
            std::abort();
        }
    }

    // The space's state started from the record the next bytes hold.
    void start(const core::Id& id, std::span<const std::uint8_t>& rest) {
        Space* space = &*c->holders.at(id).space;
        std::size_t len = 0;
        if (rest.size() >= 2) {
            len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
            rest = rest.subspan(2);
        } else {
            rest = {};
        }
        std::optional<velkaron_space::state::State> initial;
        if (auto record = velkaron_encoding::value::Record::decode(rest.first(len))) {
            if (auto s = velkaron_space::state::State::from_canonical(space->kind(), *record)) initial = std::move(*s);
        }
        rest = rest.subspan(len);
        space->set_initial_state(initial ? std::move(*initial) : velkaron_space::state::State(space->kind()));
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace recovering_copies_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace f = recovering_copies_fuzz;
    if (size < 1) return 0;
    f::World& w = f::world();
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    f::core::Id person = f::HELPED;
    switch ((data[0] >> 1) % 4) {
        case 1: person = f::core::Id{}; break;
        case 2: person = w.bob.id(); break;
        case 3: {
            person = {};
            const std::size_t n = std::min<std::size_t>(32, rest.size());
            std::copy_n(rest.begin(), n, person.begin());
            rest = rest.subspan(n);
            break;
        }
        default: break;
    }
    w.c->held_one = data[0] & 1;
    w.start(w.mine.space.id(), rest);
    w.start(w.with_bob.space.id(), rest);
    w.start(w.with_carol.space.id(), rest);

    const auto given = velkarond::recovering::copies_in(*w.c, person);
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto& [id, entries] = given[i];
        if (!w.c->holders.contains(id)) std::abort();
        for (std::size_t j = 0; j < i; ++j) {
            if (given[j].first == id) std::abort();
        }
        if (entries.size() > w.c->set(id).size()) std::abort();
    }
    return 0;
}

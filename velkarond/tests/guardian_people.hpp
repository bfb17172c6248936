#pragma once
// One person, pat, whose devices are P1 (the admin device that made the
// identity) and P2 (a device-power one), and four trusted contacts of hers,
// g1 to g4, each with one device: six hubs on 127.0.0.1, each serving its
// control socket. Pat's account names g1 to g4, trusted, each with their
// relationship space; each g's account names pat. Pat's devices are in
// touch, and P1 with every g.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/control_socket.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

namespace guardian_people {

using velkaron_identity::log::Created;
using velkaron_identity::log::IdentityLog;
using velkaron_space::space::Space;

// A space as made, its entries in the order written.
struct Laid {
    Key32 id{};
    std::vector<Bytes> entries;
};

inline Laid lay(const velkaron_space::space::NewSpace& made) { return {made.space.id(), {made.genesis.encode()}}; }

// Writes a data directory: its own log, the other people's logs, spaces.
inline bool lay_out(const velkarond::paths::Paths& p, const IdentityLog& own, const std::vector<const IdentityLog*>& others,
                    const std::vector<const Laid*>& spaces) {
    if (!velkarond::format::write(p.data_dir)) return false;
    auto log = velkarond::applog::AppendLog::open(p.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(own))) return false;
    std::filesystem::create_directories(p.others());
    for (const auto* other : others) {
        auto theirs = velkarond::applog::AppendLog::open(p.others() / velkaron_encoding::text::hex(other->id()));
        if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(*other))) return false;
    }
    for (const auto* s : spaces) {
        auto entries = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(p, s->id) / "entries.log");
        if (!entries || !entries->log.append_many(s->entries)) return false;
    }
    return true;
}

// An account of `who` alone naming each (identity, name, relationship) as
// a trusted contact.
inline Laid account_naming(const Created& who, const velkaron_identity::log::DeviceKeys& device,
                           const std::vector<std::tuple<Key32, std::string, Key32>>& contacts) {
    const std::vector keys{who.identity_key.public_key()};
    auto made = Space::create(velkaron_space::entry::NodeKind::uint(1), who.log, device.signing, keys, 1);
    if (!made) std::abort();
    Laid out = lay(*made);
    std::vector<velkaron_space::entry::SpaceOp> ops;
    for (const auto& [id, name, space] : contacts) ops.push_back(velkaron_space::account::create_contact(id, name, space, true, true));
    auto written = made->space.write(who.log, device.signing, std::move(ops), 2);
    if (!written) std::abort();
    out.entries.push_back(written->encode());
    return out;
}

class GuardianPeople : public ::testing::Test {
  protected:
    static constexpr std::size_t GUARDS = 4;
    static constexpr std::uint32_t DIVIDE = 20;

    struct Device {
        TempDir dir;
        velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
        std::shared_ptr<Daemon> hub;
        velkarond::control::Server server;
    };

    void SetUp() override {
        std::vector<velkarond::keys::Keys> keys;
        for (auto& d : devices) {
            auto k = velkarond::keys::Keys::load_or_create(d.paths.device_key());
            ASSERT_TRUE(k);
            keys.push_back(std::move(*k));
        }
        auto made_pat = IdentityLog::create(keys[0].device);
        ASSERT_TRUE(made_pat);
        pat.emplace(std::move(*made_pat));
        ASSERT_TRUE(pat->log.add_key(keys[0].device.signing,
                                     keys[1].device.request(pat->log.id(), velkaron_identity::log::Power::Device),
                                     &pat->identity_key));
        std::vector<std::tuple<Key32, std::string, Key32>> pats_contacts;
        std::vector<Laid> relationships;
        for (std::size_t i = 0; i < GUARDS; ++i) {
            auto made = IdentityLog::create(keys[2 + i].device);
            ASSERT_TRUE(made);
            guards.push_back(std::move(*made));
            const std::vector both{pat->identity_key.public_key(), guards[i].identity_key.public_key()};
            auto rel = Space::create_with(velkaron_space::entry::NodeKind::uint(3), pat->log, keys[0].device.signing, both,
                                          velkaron_space::relationship::genesis_ops(pat->log.id(), guards[i].log.id()), 1);
            ASSERT_TRUE(rel);
            relationships.push_back(lay(*rel));
            pats_contacts.emplace_back(guards[i].log.id(), "g" + std::to_string(i + 1), relationships[i].id);
        }
        const Laid pats_account = account_naming(*pat, keys[0].device, pats_contacts);
        account = pats_account.id;
        std::vector<const IdentityLog*> guard_logs;
        std::vector<const Laid*> pats_spaces{&pats_account};
        for (std::size_t i = 0; i < GUARDS; ++i) {
            guard_logs.push_back(&guards[i].log);
            pats_spaces.push_back(&relationships[i]);
            spaces.push_back(relationships[i].id);
        }
        ASSERT_TRUE(lay_out(devices[0].paths, pat->log, guard_logs, pats_spaces));
        ASSERT_TRUE(lay_out(devices[1].paths, pat->log, guard_logs, pats_spaces));
        for (std::size_t i = 0; i < GUARDS; ++i) {
            const Laid theirs = account_naming(guards[i], keys[2 + i].device, {{pat->log.id(), "pat", relationships[i].id}});
            guard_accounts.push_back(theirs.id);
            ASSERT_TRUE(lay_out(devices[2 + i].paths, guards[i].log, {&pat->log}, {&theirs, &relationships[i]}));
        }
        for (auto& d : devices) {
            auto started = start_hub(runtime, d.paths, sync_config());
            ASSERT_TRUE(started) << started.error().message();
            d.hub = *started;
            d.hub->sync->timing.divide = DIVIDE;
            (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(d.hub));
            auto served = velkarond::control::serve(d.hub);
            ASSERT_TRUE(served) << served.error().message();
            d.server = std::move(*served);
        }
        ASSERT_TRUE(connect(p1(), p2()));
        for (std::size_t i = 1; i <= GUARDS; ++i) ASSERT_TRUE(connect(p1(), g(i))) << "g" << i;
    }

    void TearDown() override {
        velkarond::guardians::set_clock({});
        for (auto& d : devices) {
            if (d.server.listener) d.server.listener->close();
            d.server = {};
        }
        for (std::size_t i = 1; i <= GUARDS; ++i) {
            if (devices[1 + i].hub) runtime.handle().block_on(velkarond::helper::stop_all(devices[1 + i].hub));
        }
        for (auto& d : devices) {
            if (d.hub) d.hub->endpoint.close();
            d.hub.reset();
        }
        runtime.shutdown(2000ms);
    }

    Daemon& p1() { return *devices[0].hub; }
    Daemon& p2() { return *devices[1].hub; }
    // Guardian i, 1 to 4.
    Daemon& g(std::size_t i) { return *devices[1 + i].hub; }
    const std::shared_ptr<Daemon>& hub_of(Daemon& d) {
        for (auto& x : devices) {
            if (x.hub.get() == &d) return x.hub;
        }
        std::abort();
    }

    // One request through the hub's control socket.
    template <class R, class A>
    std::expected<R, SocketRefusal> ask(Daemon& d, const A& args) {
        return over_socket<R>(d.runtime, d.paths.socket, args);
    }

    // `from` dials `to`; true once both sides hold the session as a
    // contact's or an own device's.
    bool connect(Daemon& from, Daemon& to) {
        if (!dial_hub(runtime, from, to)) return false;
        const Key32 theirs = to.keys->link->public_key().x25519();
        const Key32 ours = from.keys->link->public_key().x25519();
        return within(10s, [&] { return in_session(from, theirs) && in_session(to, ours); });
    }
    static bool in_session(Daemon& hub, const Key32& peer) {
        const auto open = [&](const velkarond::daemon::SessionRef& s) { return s && s->peer_key() == peer && !s->is_closed(); };
        for (auto& [person, s] : hub.sessions->contacts_in_touch()) {
            if (open(s)) return true;
        }
        return std::ranges::any_of(hub.sessions->own_sessions(), open);
    }

    // What a refusal may not change on the hub: the identity log's heads
    // and those of every space it holds.
    static std::vector<std::vector<Key32>> heads(Daemon& hub) {
        auto core = hub.core();
        std::vector<std::vector<Key32>> out{core->identity ? core->identity->log.heads() : std::vector<Key32>{}};
        std::vector<Key32> held;
        for (const auto& [id, holder] : core->holders) held.push_back(id);
        std::ranges::sort(held);
        for (const auto& id : held) out.push_back(core->heads(id));
        return out;
    }

    static velkaron_interface::typed::Reference ref(const std::string& name) {
        return velkaron_interface::typed::Reference::text(name);
    }

    // The runtime outlives the devices' control servers.
    velkaron_platform::runtime::Runtime runtime{4, "guardian-people"};
    std::array<Device, 2 + GUARDS> devices;
    std::optional<Created> pat;
    std::vector<Created> guards;
    Key32 account{};
    std::vector<Key32> spaces;  // pat's relationship with g1 to g4
    std::vector<Key32> guard_accounts;
};

}  // namespace guardian_people

}  // namespace

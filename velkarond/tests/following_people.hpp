#pragma once
// Two people's in-process hubs on 127.0.0.1 for the following tests: alice
// on hub A, bob on hub B and, when asked, on a second device B2. Each data
// directory holds its person's identity log, the other's log, an account
// naming the other as a trusted contact, their relationship space and,
// unless left out, a group alice owns with bob as a member.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

using velkaron_identity::log::Created;
using velkaron_identity::log::IdentityLog;
using velkaron_space::space::NewSpace;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;

// A space as the fixture wrote it, entries in the order written.
struct Made {
    NewSpace made;
    std::vector<SealedEntry> entries;
    Key32 id() const { return made.space.id(); }
    std::vector<Bytes> records() const {
        std::vector<Bytes> out;
        for (const auto& e : entries) out.push_back(e.encode());
        return out;
    }
};

class PeopleHubs : public ::testing::Test {
  protected:
    static constexpr std::uint32_t DIVIDE = 20;

    void SetUp() override {
        auto ka = velkarond::keys::Keys::load_or_create(pa.device_key());
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        auto kb2 = velkarond::keys::Keys::load_or_create(pb2.device_key());
        ASSERT_TRUE(ka && kb && kb2);
        const auto& alice_keys = ka->device;
        const auto& bob_keys = kb->device;
        auto made_alice = IdentityLog::create(ka->device);
        auto made_bob = IdentityLog::create(kb->device);
        ASSERT_TRUE(made_alice && made_bob);
        alice.emplace(std::move(*made_alice));
        bob.emplace(std::move(*made_bob));
        if (second) {
            ASSERT_TRUE(bob->log.add_key(kb->device.signing, kb2->device.request(bob->log.id(), velkaron_identity::log::Power::Device),
                                         &bob->identity_key));
        }
        const std::vector both{alice->identity_key.public_key(), bob->identity_key.public_key()};

        relationship = make(velkaron_space::entry::NodeKind::uint(3), *alice, alice_keys, both,
                            velkaron_space::relationship::genesis_ops(alice->log.id(), bob->log.id()));
        auto ops = velkaron_space::group::genesis_ops(alice->log.id(), "Climbers");
        ops.push_back(SpaceOp::add_member(bob->log.id(), 1));
        group = make(velkaron_space::entry::NodeKind::uint(4), *alice, alice_keys, both, std::move(ops));
        group_id = group->id();
        alice_account = account_of(*alice, alice_keys, bob->log.id());
        bob_account = account_of(*bob, bob_keys, alice->log.id());

        ASSERT_TRUE(lay_out(pa, *alice, *bob, *alice_account, true));
        ASSERT_TRUE(lay_out(pb, *bob, *alice, *bob_account, true));
        if (second) {
            ASSERT_TRUE(lay_out(pb2, *bob, *alice, *bob_account, b2_holds_group));
        }
    }

    void TearDown() override {
        for (auto* h : {&a, &b, &b2}) {
            if (*h) (*h)->endpoint.close();
            h->reset();
        }
        runtime.shutdown(2000ms);
    }

    // Starts the hub on its directory with its loop of accepted sessions.
    std::shared_ptr<Daemon> start(const velkarond::paths::Paths& paths) {
        auto started = start_hub(runtime, paths, sync_config());
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return nullptr;
        }
        (*started)->sync->timing.divide = DIVIDE;
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(*started));
        return *started;
    }

    // `from` dials `to`; true once both sides admitted the session.
    bool connect(Daemon& from, Daemon& to) {
        if (!dial_hub(runtime, from, to)) return false;
        const Key32 theirs = peer_key(to);
        const Key32 ours = peer_key(from);
        return within(10s, [&] {
            return !sessions_with(from, theirs).empty() && !sessions_with(to, ours).empty();
        });
    }

    // True once both sides hold a session with each other as a contact's or
    // an own device's, whoever dialled it.
    bool in_touch(Daemon& from, Daemon& to) {
        const Key32 theirs = peer_key(to);
        const Key32 ours = peer_key(from);
        return within(10s, [&] {
            return !sessions_with(from, theirs).empty() && !sessions_with(to, ours).empty();
        });
    }

    // Reconciles `space` over one of the hub's sessions with `person`: a
    // session may close under the call when both sides dialled at once, and
    // the one they keep serves as well.
    bool reconcile_with(Daemon& hub, const Key32& person, const Key32& space) {
        return within(30s, [&] {
            for (const auto& session : hub.sessions->sessions_of(person)) {
                if (runtime.handle().block_on(hub.reconcile(session, space))) return true;
            }
            return false;
        });
    }

    // How the hub's peers name it: the X25519 part of its link key.
    static Key32 peer_key(const Daemon& hub) { return hub.keys->link->public_key().x25519(); }

    // The open sessions of the hub whose peer's link key is `peer`, seen as
    // a contact's or an own device's.
    static std::vector<velkarond::daemon::SessionRef> sessions_with(Daemon& hub, const Key32& peer) {
        std::vector<velkarond::daemon::SessionRef> out;
        auto found = [&](const velkarond::daemon::SessionRef& s) {
            if (s && s->peer_key() == peer && !s->is_closed()) out.push_back(s);
        };
        for (auto& [person, s] : hub.sessions->contacts_in_touch()) found(s);
        for (auto& s : hub.sessions->own_sessions()) found(s);
        return out;
    }

    // A hands the group on to a successor with bob as a member with `role`,
    // as a group request would, and tells its peers.
    velkarond::core::Succeeded hand_on(std::uint64_t role = 1) {
        std::optional<velkarond::core::Succeeded> done;
        {
            auto core = a->core();
            auto succeeded = core->succeed(*a->net->objects, group_id, {{bob->log.id(), role}});
            if (!succeeded) {
                ADD_FAILURE() << succeeded.error().message();
                std::abort();
            }
            done = std::move(*succeeded);
        }
        a->push(group_id, done->old_entries);
        a->push(done->successor, done->new_entries);
        if (done->account) a->push(done->account->first, done->account->second);
        a->bump();
        return std::move(*done);
    }

    // Held and open on its state: a successor still waiting for its
    // initial state is open without one.
    static bool open(Daemon& hub, const Key32& id) {
        auto core = hub.core();
        auto it = core->holders.find(id);
        return it != core->holders.end() && it->second.space && !core->awaits_initial(id);
    }
    static bool synced(Daemon& hub, const Key32& id) { return hub.core()->synced.contains(id); }
    static std::size_t size_of(Daemon& hub, const Key32& label) { return hub.core()->set(label).size(); }
    static std::optional<std::string> read_bytes(const std::filesystem::path& p) {
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return std::nullopt;
        return read_file(p);
    }
    std::string initial_state(Daemon& hub, const Key32& id) {
        return read_bytes(velkarond::core::Holder::dir(hub.paths, id) / "initial-state.bin").value_or("");
    }

    // Writes the successor's genesis into B2's directory, as if it had
    // arrived there without its predecessor.
    bool place(const velkarond::paths::Paths& paths, const Key32& id, const std::vector<Bytes>& entries) {
        auto log = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, id) / "entries.log");
        return log && log->log.append_many(entries);
    }

    // Set before SetUp: bob's second device B2, and whether it holds the group.
    bool second = false;
    bool b2_holds_group = true;

    TempDir da, db, db2;
    velkarond::paths::Paths pa = velkarond::paths::Paths::inside(da.path());
    velkarond::paths::Paths pb = velkarond::paths::Paths::inside(db.path());
    velkarond::paths::Paths pb2 = velkarond::paths::Paths::inside(db2.path());
    velkaron_platform::runtime::Runtime runtime{4, "following-test"};
    std::shared_ptr<Daemon> a, b, b2;
    std::optional<Created> alice, bob;
    std::optional<Made> relationship, group, alice_account, bob_account;
    Key32 group_id{};

  private:
    static Made make(const velkaron_space::entry::NodeKind& kind, const Created& who,
                     const velkaron_identity::log::DeviceKeys& device,
                     const std::vector<velkaron_crypto::hybrid::HybridPublicKey>& recipients,
                     velkaron_space::space::Ops ops) {
        auto made = ops.empty() ? Space::create(kind, who.log, device.signing, recipients, 1)
                                : Space::create_with(kind, who.log, device.signing, recipients, std::move(ops), 1);
        if (!made) {
            ADD_FAILURE() << made.error().message();
            std::abort();
        }
        Made m{std::move(*made), {}};
        m.entries.push_back(m.made.genesis);
        return m;
    }

    // The person's account, alone, naming the other as a trusted contact.
    Made account_of(const Created& who, const velkaron_identity::log::DeviceKeys& device, const Key32& other) {
        const std::vector keys{who.identity_key.public_key()};
        Made m = make(velkaron_space::entry::NodeKind::uint(1), who, device, keys, {});
        auto contact = m.made.space.write(
            who.log, device.signing,
            {velkaron_space::account::create_contact(other, "someone", relationship->id(), true, true)}, 2);
        if (!contact) {
            ADD_FAILURE() << contact.error().message();
            std::abort();
        }
        m.entries.push_back(*contact);
        return m;
    }

    bool lay_out(const velkarond::paths::Paths& p, const Created& self, const Created& other, const Made& account,
                 bool with_group) {
        if (!velkarond::format::write(p.data_dir)) return false;
        auto own = velkarond::applog::AppendLog::open(p.identity_log());
        if (!own || !own->log.append_many(velkarond::core::log_bytes(self.log))) return false;
        std::filesystem::create_directories(p.others());
        auto theirs = velkarond::applog::AppendLog::open(p.others() / velkaron_encoding::text::hex(other.log.id()));
        if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(other.log))) return false;
        std::vector<const Made*> spaces{&account, &*relationship};
        if (with_group) spaces.push_back(&*group);
        for (const Made* m : spaces) {
            if (!place(p, m->id(), m->records())) return false;
        }
        return true;
    }
};

}  // namespace

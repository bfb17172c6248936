// What a peer of each kind may do with the own identity log, a space of
// this person and another person's log.

#include "crypto/derive.hpp"
#include "sync/set.hpp"
#include "velkarond/net/net_messages.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace peer = velkarond::daemon::peer;
using velkarond::daemon::PeerKind;
using velkarond::net::Access;

class NetAccess : public TwoHubs {};

TEST_F(NetAccess, EveryKindOfPeer) {
    Key32 person{};
    person.fill(0x42);
    Key32 device{};
    device.fill(0x43);
    const Key32 their_log = velkaron_sync::identity_log_label(person);
    const Key32 mine = own_log();
    velkarond::daemon::Token16 token{};
    struct Case {
        const char* name;
        PeerKind kind;
        Key32 label;
        Access want;
    };
    const std::vector<Case> cases{
        {"own device, own log", peer::Own{device}, mine, Access::full()},
        {"own device, a space", peer::Own{device}, space, Access::full()},
        {"pairing, its log", peer::PairingAdmin{person}, their_log, Access::pairing_log(person)},
        {"pairing, own log", peer::PairingAdmin{person}, mine, Access::refused()},
        {"restoring", peer::Restoring{}, mine, Access::refused()},
        {"restored, own log", peer::Proven{}, mine, Access::full()},
        {"restored, a space", peer::Proven{}, space, Access::refused()},
        {"contact, its own log", peer::Contact{person, device}, their_log, Access::person_log(person)},
        {"contact, own log", peer::Contact{person, device}, mine, Access::full()},
        {"contact, a space not shared", peer::Contact{person, device}, space, Access::refused()},
        {"invited, own log", peer::Inviting{person, std::nullopt}, mine, Access::read_only()},
        {"invited, a space", peer::Inviting{person, std::nullopt}, space, Access::refused()},
        {"invited to that space", peer::Inviting{person, space}, space, Access::full()},
        {"token holder, own log", peer::Token{token}, mine, Access::read_only()},
        {"token holder, a space", peer::Token{token}, space, Access::refused()},
        {"stranger", peer::Stranger{}, mine, Access::refused()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a->access(c.kind, c.label), c.want) << c.name;
    }
}

// A device not yet set up has no own log: no peer of any kind may do
// anything with any set.
TEST(NetAccessBare, WithoutAnIdentityEveryoneIsRefused) {
    own_devices::Device bare("bare");
    (void)bare.make_keys();
    ASSERT_TRUE(bare.start());
    ASSERT_FALSE(bare.hub()->core()->identity_label());
    Key32 person{}, device{}, label{};
    person.fill(0x42);
    device.fill(0x43);
    label.fill(0x44);
    velkarond::daemon::Token16 token{};
    const std::vector<PeerKind> kinds{peer::Own{device},
                                      peer::PairingAdmin{person},
                                      peer::Restoring{},
                                      peer::Proven{},
                                      peer::Contact{person, device},
                                      peer::Inviting{person, std::nullopt},
                                      peer::Token{token},
                                      peer::Stranger{}};
    for (const auto& kind : kinds) {
        EXPECT_EQ(bare.hub()->access(kind, label), Access::refused()) << kind.index();
    }
    // Only the log of the pairing under way is open to its counterpart.
    const Key32 theirs = velkaron_sync::identity_log_label(person);
    EXPECT_EQ(bare.hub()->access(peer::PairingAdmin{person}, theirs), Access::pairing_log(person));
    EXPECT_EQ(bare.hub()->access(peer::Own{device}, theirs), Access::refused());
}

TEST_F(NetAccess, LimitsOfEachKind) {
    Key32 k{};
    // The own devices and those restoring the identity get 48 MiB for every
    // message; everyone else 256 KiB for the first and one sealed entry with
    // its framing for every later one.
    for (const PeerKind& kind : std::vector<PeerKind>{peer::Own{k}, peer::PairingAdmin{k}, peer::Restoring{}, peer::Proven{}}) {
        EXPECT_EQ(velkarond::net::first_limit(kind), 50'331'648u);
        EXPECT_EQ(velkarond::net::message_limit(kind), 50'331'648u);
    }
    for (const PeerKind& kind :
         std::vector<PeerKind>{peer::Contact{k, k}, peer::Inviting{k, std::nullopt}, peer::Token{}, peer::Stranger{}}) {
        EXPECT_EQ(velkarond::net::first_limit(kind), 262'144u);
        EXPECT_EQ(velkarond::net::message_limit(kind), 263'168u);
    }
}

TEST_F(NetAccess, ObjectIdsOfLogsAndSpaces) {
    const Bytes plain{1, 2, 3};
    auto ids = velkarond::net::object_ids(*a, space, Access::full(), std::vector<Bytes>{plain});
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], velkaron_crypto::derive::hash(plain));
    // In an identity log an object that is no entry has no id.
    auto entries = velkarond::core::log_bytes(*a->core()->log_of(identity));
    entries.push_back(plain);
    ids = velkarond::net::object_ids(*a, own_log(), Access::full(), entries);
    ASSERT_EQ(ids.size(), entries.size());
    EXPECT_FALSE(ids.back());
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_TRUE(ids[i]);
}

}  // namespace

// Conversion of identity logs into one facts world: sound and unsound add_key operations,
// which confirmations count, guardians found through their salts, and placement when
// confirmations wait on each other.

#include "identity/log_facts.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/log.hpp"
#include "identity/log_state.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::log {
namespace {

using velkaron_identity::entry::add_key_proof;
namespace model = velkaron_identity::model;

// The op kind names of a converted entry.
std::vector<std::string> kinds(const Conversion& c, const Id& id) {
    std::vector<std::string> out;
    const auto s = c.world().get_sym(model::hex_encode(id));
    if (!s) return out;
    for (const model::Op& op : c.world().entry(*s)->ops) out.emplace_back(op.name());
    return out;
}

const model::Op::Policy* policy_op(const Conversion& c, const Id& id) {
    const auto s = c.world().get_sym(model::hex_encode(id));
    for (const model::Op& op : c.world().entry(*s)->ops)
        if (const auto* p = op.get_if<model::Op::Policy>()) return p;
    return nullptr;
}

TEST(Convert, WhichAddKeysAreSound) {
    const SigningKey root = SigningKey::from_seed(bytes_of(1));
    const HybridKeyPair recovery = HybridKeyPair::from_seed(bytes_of(2));
    const SigningKey a = SigningKey::from_seed(bytes_of(3)), b = SigningKey::from_seed(bytes_of(4));
    const HybridKeyPair la = HybridKeyPair::from_seed(bytes_of(5)),
                        lb = HybridKeyPair::from_seed(bytes_of(6));
    const HybridPublicKey& pa = la.public_key();
    const HybridPublicKey& pb = lb.public_key();
    // In a genesis the context of proofs is the root key.
    auto genesis =
        EntryBuilder::genesis(
            {IdentityOp::add_key(root.public_key(), Power::Root, std::nullopt, std::nullopt,
                                 recovery.public_key()),
             IdentityOp::add_key(a.public_key(), Power::Admin, pa,
                                 add_key_proof(a, root.public_key(), Power::Admin, &pa),
                                 std::nullopt),
             IdentityOp::add_key(b.public_key(), Power::Admin, pb,
                                 add_key_proof(b, bytes_of(9), Power::Admin, &pb), std::nullopt),
             IdentityOp::set_recovery_unguarded(std::nullopt, std::nullopt)},
            std::nullopt)
            .sign(root);
    IdentityLog log = *IdentityLog::from_genesis(*genesis);
    const Id& id = log.id();
    const SigningKey d = SigningKey::from_seed(bytes_of(7));
    auto entry = log.append(
        a, {IdentityOp::add_key(d.public_key(), Power::Device, pa,
                                add_key_proof(d, id, Power::Device, &pa), std::nullopt),
            // no link key
            IdentityOp::add_key(d.public_key(), Power::Device, std::nullopt,
                                add_key_proof(d, id, Power::Device, nullptr), std::nullopt),
            // a link key other than the one the proof covers
            IdentityOp::add_key(d.public_key(), Power::Device, pb,
                                add_key_proof(d, id, Power::Device, &pa), std::nullopt),
            // no proof
            IdentityOp::add_key(d.public_key(), Power::Device, pa, std::nullopt, std::nullopt),
            // a root needs its recovery key
            IdentityOp::add_key(d.public_key(), Power::Root, pa,
                                add_key_proof(d, id, Power::Root, &pa), std::nullopt),
            IdentityOp::add_key(d.public_key(), Power::Root, std::nullopt,
                                add_key_proof(d, id, Power::Root, nullptr), pa)});
    ASSERT_TRUE(entry.has_value());
    auto removal = log.append(a, {IdentityOp::remove_key(b.public_key())});
    ASSERT_TRUE(removal.has_value());

    const IdentityLog* logs[] = {&log};
    const Conversion c(logs);
    EXPECT_EQ(kinds(c, id), (std::vector<std::string>{"add", "add", "invalid", "policy"}));
    EXPECT_EQ(kinds(c, entry->id()),
              (std::vector<std::string>{"add", "invalid", "invalid", "invalid", "invalid", "add"}));
    EXPECT_EQ(kinds(c, removal->id()), std::vector<std::string>{"rem"});
    EXPECT_EQ(c.id_of(*c.world().get_sym(model::hex_encode(id))), id);
    EXPECT_EQ(c.id_of(999999), Bytes32{});
    // Powers outside 1 to 3 are never sound, whatever they carry.
    for (const std::uint64_t power : {0u, 4u}) {
        velkaron_identity::entry::OpBody::AddKey add{d.public_key(), power, pa,
                                                     add_key_proof(d, id, Power::Device, &pa),
                                                     recovery.public_key()};
        EXPECT_FALSE(is_sound_add(log, *entry, add)) << power;
    }
}

// Person P with a policy of three commitments (threshold two) and a change of it, D;
// guardian G holds commitment 1.
struct Guarded : ::testing::Test {
    DeviceKeys pa = DeviceKeys::generate(), ga = DeviceKeys::generate();
    Created p = *IdentityLog::create(pa);
    Created g = *IdentityLog::create(ga);
    Bytes32 salt = bytes_of(0x21);
    Id policy{}, decision{};

    void SetUp() override {
        const SigningKey root = p.phrase.root_signing_key();
        auto pol = p.log.append(
            root, {IdentityOp::set_recovery(
                      {guardian_commitment(salt, g.log.id()), bytes_of(0x22), bytes_of(0x23)}, 2, 0,
                      {}, std::nullopt, {}, p.log.id(), std::nullopt)});
        ASSERT_TRUE(pol.has_value());
        policy = pol->id();
        auto d = p.log.append(pa.signing,
                              {IdentityOp::set_recovery_unguarded(policy, root.public_key())});
        ASSERT_TRUE(d.has_value());
        decision = d->id();
    }
};

TEST_F(Guarded, ConfirmationsAndGuardians) {
    const SigningKey stranger = SigningKey::generate();
    const Id gh = g.log.heads().front();
    auto put = [&](const SigningKey& key, IdentityOp op) {
        auto e = EntryBuilder::make(g.log.id(), std::span(&gh, 1)).op(std::move(op)).sign(key);
        EXPECT_TRUE(g.log.insert(*e).has_value());
        return e->id();
    };
    const Id counted = put(ga.signing, IdentityOp::confirm(decision, 1, salt, std::nullopt));
    const Id unnamed = put(stranger, IdentityOp::confirm(decision, 1, salt, std::nullopt));
    const Id not_decision = put(ga.signing, IdentityOp::confirm(p.log.id(), 1, salt, std::nullopt));
    const Id zero = put(ga.signing, IdentityOp::endorse(decision, 0, salt));
    const Id beyond = put(ga.signing, IdentityOp::endorse(decision, 4, salt));
    // A confirmation of a decision of its own identity is an endorsement.
    auto own = p.log.append(pa.signing, {IdentityOp::confirm(decision, 1, salt, std::nullopt)});
    ASSERT_TRUE(own.has_value());

    const IdentityLog* logs[] = {&p.log, &g.log};
    const Conversion c(logs);
    EXPECT_EQ(kinds(c, counted), std::vector<std::string>{"confirm"});
    for (const Id& id : {unnamed, not_decision, zero, beyond, own->id()})
        EXPECT_EQ(kinds(c, id), std::vector<std::string>{"endorse"});
    const model::Op::Policy* pol = policy_op(c, policy);
    ASSERT_NE(pol, nullptr);
    EXPECT_EQ(pol->commitments, 3u);
    ASSERT_EQ(pol->guardians.size(), 1u);
    EXPECT_EQ(c.id_of(pol->guardians[0]), g.log.id());
    EXPECT_EQ(pol->threshold, 2);
    ASSERT_TRUE(pol->changes.has_value());
    EXPECT_EQ(c.id_of(*pol->changes), p.log.id());
    // Every entry went in, after its decision.
    const auto& order = c.world().order();
    EXPECT_EQ(order.size(), p.log.dag().size() + g.log.dag().size());
    const auto at = [&](const Id& id) {
        return std::ranges::find(order, *c.world().get_sym(model::hex_encode(id))) - order.begin();
    };
    EXPECT_LT(at(decision), at(counted));

    // A salt that opens no commitment finds nobody.
    Created other = *IdentityLog::create(DeviceKeys::generate());
    const IdentityLog* without[] = {&p.log, &other.log};
    const Conversion none(without);
    EXPECT_TRUE(policy_op(none, policy)->guardians.empty());
}

TEST(Placement, ConfirmationsInACycle) {
    // Each person's decision is confirmed by the other, in an entry after its own decision.
    struct Side {
        DeviceKeys admin = DeviceKeys::generate();
        Created c = *IdentityLog::create(admin);
        Bytes32 salt;
        Id policy{}, decision{};
    };
    Side a, b;
    a.salt = bytes_of(1);
    b.salt = bytes_of(2);
    for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        auto pol = me->c.log.append(
            me->c.phrase.root_signing_key(),
            {IdentityOp::set_recovery({guardian_commitment(me->salt, other->c.log.id())}, 1, 0, {},
                                      std::nullopt, {}, me->c.log.id(), std::nullopt)});
        me->policy = pol->id();
        me->decision = me->c.log
                           .append(me->admin.signing,
                                   {IdentityOp::set_recovery_unguarded(me->policy, std::nullopt)})
                           ->id();
    }
    // Each confirmation is placed before its own side's policy (its id is ground smaller),
    // so each waits on the other's decision.
    auto cross = [](Side& me, Side& other) {
        const Id g = me.c.log.id();
        // A wide counter: 256 tries miss a small target id often enough to hang a run.
        for (std::uint64_t n = 0;; ++n) {
            Bytes32 nonce{};
            std::memcpy(nonce.data(), &n, sizeof n);
            auto e = EntryBuilder::make(g, std::span(&g, 1))
                         .op(IdentityOp::confirm(other.decision, 1, other.salt, std::nullopt))
                         .op(IdentityOp::object(nonce))
                         .sign(me.admin.signing);
            if (e->id() < me.policy) {
                EXPECT_TRUE(me.c.log.insert(*e).has_value());
                return e->id();
            }
        }
    };
    const Id ca = cross(a, b), cb = cross(b, a);
    const IdentityLog* logs[] = {&a.c.log, &b.c.log};
    const Conversion c(logs);
    // The first log's waiting entry goes in with its confirmation dropped; the other's
    // confirmation then finds its decision placed and counts.
    EXPECT_EQ(kinds(c, ca), (std::vector<std::string>{"endorse", "object"}));
    EXPECT_EQ(kinds(c, cb), (std::vector<std::string>{"confirm", "object"}));
    EXPECT_EQ(c.world().order().size(), a.c.log.dag().size() + b.c.log.dag().size());
}

}  // namespace
}  // namespace velkaron_identity::log

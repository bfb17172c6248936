#pragma once
// One running hub for the reach writes: alice's device A, her own mailbox
// host, shares a relationship space with bob (a contact whose devices never
// run). The shape says what A's account and alice's list start with.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "space/account.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace {

namespace mailbox_reach_hub {

using namespace own_devices;
using namespace nat_pair;
namespace mb = velkarond::mailbox;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

struct Shape {
    bool host = true;           // A's device record says it serves as host
    bool restore_point = true;  // and so offers service 6
    bool trusted = true;        // bob is a trusted contact
    bool serving = true;        // A's settings say host = true
    std::vector<relationship::Reach> reach = {};  // alice's list in the genesis
};

// The account of alice on A: bob as a contact, A's device record with its
// host fields; the relationship space with alice's reach as given.
ContactSpaces spaces_of(const NatPerson& alice, const NatPerson& bob, const Key32& device, const Shape& s) {
    ContactSpaces out;
    const std::vector both{alice.created.identity_key.public_key(), bob.created.identity_key.public_key()};
    auto ops = relationship::genesis_ops(alice.id(), bob.id());
    if (!s.reach.empty()) ops.push_back(relationship::set_reach(alice.id(), s.reach));
    auto rel = Space::create_with(NodeKind::uint(3), alice.created.log, alice.first.signing, both, std::move(ops), 1);
    if (!rel) std::abort();
    out.relationship = rel->space.id();
    out.relationship_entries.push_back(rel->genesis.encode());
    const std::vector mine{alice.created.identity_key.public_key()};
    auto acc = Space::create(NodeKind::uint(1), alice.created.log, alice.first.signing, mine, 1);
    if (!acc) std::abort();
    out.account = acc->space.id();
    out.account_entries.push_back(acc->genesis.encode());
    auto named = acc->space.write(alice.created.log, alice.first.signing,
                                  {account::create_contact(bob.id(), "Bob", out.relationship, s.trusted, true),
                                   account::create_device(device, "A", true, false)},
                                  2);
    if (!named) std::abort();
    out.account_entries.push_back(named->encode());
    const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
    auto host_ops = account::own_host_ops(acc->space.state(), device, s.host, s.host, endpoints, s.restore_point);
    if (!host_ops.empty()) {
        auto hosted = acc->space.write(alice.created.log, alice.first.signing, std::move(host_ops), 3);
        if (!hosted) std::abort();
        out.account_entries.push_back(hosted->encode());
    }
    return out;
}

// A table case's test name from its description.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    }
};

class MailboxReach : public ::testing::Test {
  protected:
    // The people and their device keys, so that a shape can name A.
    void make_people() {
        if (alice_) return;
        alice_ = make_person({&a});
        bob_ = make_person({&b});
    }
    void start(const Shape& s) {
        make_people();
        spaces = spaces_of(*alice_, *bob_, a.device(), s);
        hold_contact(a, *bob_, spaces);
        // A host by its settings: the outside pass leaves its host fields
        // as the fixture wrote them.
        // The passes are the test's own: the hub runs no mailbox loop.
        ASSERT_TRUE(a.start("127.0.0.1:0", [serving = s.serving](Daemon& hub) {
            hub.config()->host = serving;
            hub.mailbox->service_loop = false;
        }));
        // The hub reads the spaces and the contact's log as it starts.
        ASSERT_TRUE(own_devices::until([&] {
            auto core = a.hub()->core();
            return velkarond::core::open_in(core->holders, spaces.relationship) && core->contacts().size() == 1 &&
                   core->account();
        }));
    }
    std::expected<void, velkarond::Error> write_reach() {
        return a.hub()->runtime.block_on(mb::write_reach(*a.hub(), spaces.relationship));
    }
    std::vector<relationship::Reach> reach() {
        auto core = a.hub()->core();
        return core->reach_of(spaces.relationship, alice_->id());
    }
    // A pass that finds the decision changed meanwhile (the starting hub
    // may still be writing) writes nothing: the next one decides again.
    bool reach_until(std::size_t size) {
        return own_devices::until([&] {
            auto done = write_reach();
            if (!done) ADD_FAILURE() << done.error().message();
            return done && reach().size() == size;
        });
    }
    std::vector<mb::Token> active() {
        std::lock_guard lock(a.hub()->mailbox->own_mutex);
        return a.hub()->mailbox->own.active();
    }

    Device a{"reach-a"};
    Device b{"reach-b"};
    std::optional<NatPerson> alice_;
    std::optional<NatPerson> bob_;
    ContactSpaces spaces;
};

}  // namespace mailbox_reach_hub

}  // namespace

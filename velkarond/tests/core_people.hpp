#pragma once
// Spaces shared between people for the core's tests: this person's account
// with its contacts, relationship and group spaces whose epoch keys are
// wrapped for every member, written by any of them.

#include <map>
#include <set>

#include "space/account.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

namespace account = velkaron_space::account;
namespace group = velkaron_space::group;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeId;

class CorePeople : public CoreWorld {
  protected:
    // A space of `kind` started by `author`, its key wrapped for every member.
    Written shared(const Person& author, std::uint64_t kind, std::vector<const Person*> members,
                   std::vector<SpaceOp> genesis) {
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> recipients;
        for (const Person* p : members) recipients.push_back(p->created.identity_key.public_key());
        auto made = Space::create_with(NodeKind::uint(kind), author.log(), author.device.signing, recipients,
                                       std::move(genesis), 1);
        if (!made) std::abort();
        Written w{std::move(*made), {}};
        w.entries.push_back(w.made.genesis);
        return w;
    }
    // The relationship space of two people, as `author` made it.
    Written relationship_of(const Person& author, const Person& other) {
        return shared(author, 3, {&author, &other}, relationship::genesis_ops(author.id(), other.id()));
    }
    // A group owned by `owner` with the members given role 1.
    Written group_of(const Person& owner, std::vector<const Person*> members) {
        std::vector<SpaceOp> ops{SpaceOp::add_member(owner.id(), 3)};
        std::vector<const Person*> all{&owner};
        for (const Person* p : members) {
            ops.push_back(SpaceOp::add_member(p->id(), 1));
            all.push_back(p);
        }
        return shared(owner, 4, all, std::move(ops));
    }
    // Lets the author's copy judge entries of the people, so that they may write into it.
    static void know(Written& w, std::initializer_list<const Person*> people) {
        std::vector<velkaron_space::space::IdentityRef> states;
        for (const Person* p : people) states.push_back(p->log().state());
        w.made.space.set_identities(states);
    }
    // The account space of `me` holding a contact record for each person.
    void add_contact(const Person& who, const core::Id& relationship, bool trusted = true) {
        std::set<NodeId> before;
        for (const auto& c : account::contacts(account_space.made.space.state())) before.insert(c.node);
        write(account_space, me, {account::create_contact(who.id(), "someone", relationship, trusted, true)});
        for (const auto& c : account::contacts(account_space.made.space.state())) {
            if (!before.contains(c.node)) last_contact[who.id()] = c.node;
        }
    }
    // The node of the last contact record written for the person.
    NodeId contact_node(const Person& who) { return last_contact.at(who.id()); }

    std::map<core::Id, NodeId> last_contact;
    // identity.log of `me`, the others' logs, the account and the spaces.
    core::Core with(std::initializer_list<const Written*> spaces, std::initializer_list<const Person*> people = {}) {
        install(me);
        store(account_space);
        for (const Person* p : people) store_other(*p);
        for (const Written* w : spaces) store(*w);
        return loaded(me);
    }

    Person me, bob, carol;
    Written account_space = space(me, 1);
};

}  // namespace

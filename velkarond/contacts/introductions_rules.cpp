// The rules of introductions over spaces in hand.

#include "velkarond/contacts/introductions_rules.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "contact/invitation.hpp"
#include "space/group.hpp"
#include "space/numbers.hpp"

namespace velkarond::introductions {

namespace introduction_rules {

namespace rel = velkaron_space::relationship;
namespace group = velkaron_space::group;
using velkaron_contact::invitation::Invitation;

bool is_contact(std::span<const ContactRecord> contacts, const Key32& id) {
    return std::ranges::any_of(contacts, [&](const ContactRecord& c) { return c.identity == id; });
}

// The first record of the person that passes the introduction check.
const ContactRecord* allowed(std::span<const ContactRecord> contacts, const Key32& id) {
    for (const auto& c : contacts) {
        if (c.identity == id && introduces(contacts, c)) return &c;
    }
    return nullptr;
}

// The contacts that pass the check, each with its open relationship space.
template <typename F>
void each_space(std::span<const ContactRecord> contacts, const SpaceOf& space_of, F&& f) {
    for (const auto& c : contacts) {
        if (!introduces(contacts, c)) continue;
        if (const Space* space = space_of(c.relationship)) f(c, *space);
    }
}

// The result refers into the record, so it must not outlive it.
const std::string& name_of(const ContactRecord& c) { return c.suggested_name ? *c.suggested_name : c.display_name; }

const Space* group_space(const SpaceOf& space_of, const Key32& id) {
    const Space* g = space_of(id);
    // The id can come from a node another person wrote, so a space of another kind is treated like
    // one that is not held.
    return g && g->kind().is(velkaron_space::numbers::space_kind::GROUP) ? g : nullptr;
}

// One pass's plan under way; `made` keeps what it already decided to
// create, so that two nodes calling for one step give it once.
struct Planner {
    const Key32& me;
    std::span<const ContactRecord> contacts;
    const SpaceOf& space_of;
    Pass out;
    // The relationship space and invitation of each step of rule 1. The spaces in hand do not show
    // this pass's own writes, so a repeat has to be caught here.
    std::vector<std::pair<Key32, Record>> passed;
    std::set<std::tuple<Key32, Key32, Key32>> forwarded;

    // Rule 1: an invitation from C for A, put before A.
    void pass_on(const ContactRecord& c, const Introduction& n) {
        const Key32& a = n.about;
        // The node stands in C's space and introduces A to C. Its answer counts when C made it for
        // A; until then nothing is passed on.
        const auto invitation = invitation_from(n.answer, c.identity, a);
        const ContactRecord* r = allowed(contacts, a);
        if (!invitation || !r) return;
        const Space* theirs = space_of(r->relationship);
        if (!theirs) return;
        const std::pair<Key32, Record> step{r->relationship, *invitation};
        if (std::ranges::find(passed, step) != passed.end()) return;
        passed.push_back(step);
        const auto there = rel::introductions(*theirs);
        // The invitation is set by now, so nodes without an answer never match. Once A's space
        // shows this invitation, later passes stop here.
        if (std::ranges::any_of(there, [&](const Introduction& x) { return x.answer == invitation; })) return;
        // A may have asked for C already. That open ask then gets the invitation as its answer;
        // otherwise a new introduction carries it.
        const auto asked = std::ranges::find_if(there, [&](const Introduction& x) {
            return x.author == a && x.from == me && x.about == c.identity && !x.answer;
        });
        if (asked != there.end()) {
            out.writes.emplace_back(r->relationship, rel::answer_introduction(asked->id, *invitation, std::nullopt));
            return;
        }
        out.writes.emplace_back(
            r->relationship,
            Ops{rel::create_introduction(me, c.identity, name_of(c), n.note, invitation, n.group)});
    }

    // Rule 2: C asks this person, an admin of the group, for member T.
    void ask_to_me(const ContactRecord& c, const Introduction& n) {
        // An empty list leaves the ask open: T's answer comes back through pass_on, which finds
        // this ask and answers it. No value at all means a decline.
        if (const auto forward = forwarding(c, n)) {
            auto& [r, ops] = *forward;
            if (!ops.empty()) out.writes.emplace_back(r, std::move(ops));
            return;
        }
        out.writes.emplace_back(c.relationship, Ops{rel::decline_introduction(n.id)});
    }

    // The ops that forward the ask (none when forwarded before), or none
    // when it cannot be forwarded.
    std::optional<std::pair<Key32, Ops>> forwarding(const ContactRecord& c, const Introduction& n) {
        if (!n.group) return std::nullopt;
        const ContactRecord* r = allowed(contacts, n.about);
        if (!r) return std::nullopt;
        const Space* g = group_space(space_of, *n.group);
        if (!g || group::role_of(*g, me).value_or(0) < 2 || !group::introductions(*g)) return std::nullopt;
        const auto members = group::members(*g);
        const auto member = [&](const Key32& id) {
            const auto it = std::ranges::find_if(members, [&](const group::Member& m) { return m.identity == id; });
            // The pointer leads into members, which has to live until the asker's name is read
            // below. A member who does not allow introductions counts as no member.
            return it != members.end() && it->introduce ? &*it : nullptr;
        };
        const group::Member* asker = member(c.identity);
        if (!asker || !member(n.about)) return std::nullopt;
        std::pair<Key32, Ops> done{r->relationship, {}};
        const Space* theirs = space_of(r->relationship);
        // Without T's space in hand the ask stays open instead of being declined, and a later pass
        // tries again.
        if (!theirs) return done;
        const auto there = rel::introductions(*theirs);
        // T's reply plays no part: a node T declined still counts as forwarded, so T is not asked
        // twice for one asker and group.
        const bool before = std::ranges::any_of(there, [&](const Introduction& x) {
            return x.author == me && x.about == c.identity && x.group == n.group;
        });
        // If C asks twice for T in one group, neither ask finds an earlier node in this pass; the
        // second insert fails and gives no ops.
        if (before || !forwarded.emplace(r->relationship, c.identity, *n.group).second) return done;
        const std::string& name = asker->name ? *asker->name : name_of(c);
        done.second.push_back(rel::create_introduction(me, c.identity, name, n.note, std::nullopt, n.group));
        return done;
    }

    // Rule 3: the invitation that came back for this person's own ask.
    void answered(const ContactRecord& c, const Introduction& n) {
        // The answered ask stays in the space, so this check is what keeps later passes from using
        // its invitation again once the person is a contact.
        if (is_contact(contacts, n.about)) return;
        auto invitation = invitation_from(n.answer, n.about, me);
        if (!invitation) return;
        Met met{.how = 3, .by = c.identity, .group = n.group, .via = std::nullopt};
        out.uses.push_back(Use{std::move(*invitation), n.name, std::move(met)});
    }
};

}  // namespace introduction_rules

using namespace introduction_rules;

bool introduces(std::span<const ContactRecord> contacts, const ContactRecord& c) {
    const auto records = velkaron_space::account::nodes_of(contacts, c.identity);
    const auto fits = [](const ContactRecord& r) { return r.trusted && !r.refused && r.introductions; };
    // all_of is true for an empty list, so without this line a person with no records would pass
    // unchecked.
    if (records.empty()) return fits(c);
    return std::ranges::all_of(records, [&](const ContactRecord* r) { return fits(*r); });
}

std::optional<Record> invitation_from(const std::optional<Record>& record, const Key32& maker, const Key32& holder) {
    if (!record) return std::nullopt;
    const auto invitation = Invitation::from_record(*record);
    // An invitation that names no holder fails too, since an empty introduction never equals a
    // key.
    if (!invitation || invitation->identity != maker || invitation->introduction != holder || invitation->recovery)
        return std::nullopt;
    return record;
}

std::vector<Waiting> waiting_in(const Key32& me, std::span<const ContactRecord> contacts, const SpaceOf& space_of) {
    std::vector<Waiting> out;
    each_space(contacts, space_of, [&](const ContactRecord& p, const Space& space) {
        for (auto& n : rel::introductions(space)) {
            if (n.author != p.identity || n.from != p.identity || n.declined) continue;
            if (n.about == me || is_contact(contacts, n.about)) continue;
            if (n.answer) {
                const auto invitation = Invitation::from_record(*n.answer);
                if (invitation && invitation->identity == me) continue;
            }
            // An answer that is not the introduced person's invitation for this person is cleared,
            // yet the introduction still waits, just without an invitation.
            n.answer = invitation_from(n.answer, n.about, me);
            out.push_back(Waiting{p, std::move(n), p.relationship});
        }
    });
    return out;
}

Pass plan(const Key32& me, std::span<const ContactRecord> contacts, const SpaceOf& space_of) {
    Planner planner{me, contacts, space_of, {}, {}, {}};
    each_space(contacts, space_of, [&](const ContactRecord& c, const Space& space) {
        for (const auto& n : rel::introductions(space)) {
            // Author and introducer pick the rule: me and me is an introduction made here, the
            // contact and me an ask to this person, me and the contact this person's own ask. The
            // contact in both places is left to waiting_in.
            if (n.author == me && n.from == me) {
                planner.pass_on(c, n);
            } else if (n.author == c.identity && n.from == me) {
                if (!n.answer && !n.declined) planner.ask_to_me(c, n);
            } else if (n.author == me && n.from == c.identity) {
                planner.answered(c, n);
            }
        }
    });
    // A member is not moved implicitly on return; without std::move the whole pass would be
    // copied.
    return std::move(planner.out);
}

}  // namespace velkarond::introductions

// Reach views of groups: ways to members, what the user tells, and the
// texts built on them.

#include "velkarond/groups/reach.hpp"

#include <algorithm>

#include "space/relationship.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;

namespace reach_detail {

bool in(std::span<const Key32> ids, const Key32& id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace reach_detail

Seen Seen::of(const core::Core& core, const Space& space, const Key32& observer) {
    const auto contacts = core.contacts();
    Seen seen;
    seen.observer = observer;
    for (const auto& id : space.present()) {
        // The observer is kept out of this list, so way_to never offers them as their own
        // go-between. Someone present who has not accepted is left out too, and so cannot become a
        // contact or a way below.
        if (id != observer && space.accepted_by(id)) seen.present.push_back(id);
    }
    for (const auto& id : seen.present) {
        if (velkaron_space::account::connects(contacts, id)) seen.contacts.push_back(id);
    }
    auto candidates = seen.present;
    // The observer joins only the host check, on a copy of the list. `reach` can therefore hold an
    // id that `present` does not.
    candidates.push_back(observer);
    for (const auto& id : candidates) {
        if (!velkaron_space::relationship::reach_of(space, id).empty()) seen.reach.push_back(id);
    }
    return seen;
}

// The most direct way wins: a contact, then a named host, then a go-between. With present [A, B,
// C] and only C a contact, way_to(A) is Through C, because B is neither a contact nor has a host.
// The first fitting id in the order of `present` is taken, and the member asked about need not be
// in that list.
Seen::Way Seen::way_to(const Key32& member) const {
    using reach_detail::in;
    if (in(contacts, member)) return {How::Contact, std::nullopt};
    if (in(reach, member)) return {How::Host, std::nullopt};
    for (const auto& id : present) {
        if (id != member && (in(contacts, id) || in(reach, id))) return {How::Through, id};
    }
    return {How::None, std::nullopt};
}

ReachView telling_of(const core::Core& core, const Key32& group_id, const Key32& user) {
    return telling_of(core, group_id, user, core.account_reads());
}

ReachView telling_of(const core::Core& core, const Key32& group_id, const Key32& user,
                     const core::AccountReads& account) {
    const auto t = core.telling(group_id, account);
    const auto& contacts = account.contacts;
    std::vector<Member> members;
    // When the group is not held in full the list stays empty, and strangers without a usable
    // contact name are shown as "Someone".
    if (const Space* space = full_space(core, group_id)) members = group::members(*space);
    const auto named = [&](std::span<const Key32> ids) {
        std::vector<std::string> out;
        for (const auto& id : ids) out.push_back(name_of(user, contacts, members, id));
        return out;
    };
    ReachView view;
    auto& r = view.record;
    r.who = named(t.strangers);
    // Only a joined group that has hosts to tell of lists the strangers still due; otherwise
    // `added` stays empty.
    if (t.has_mailboxes && t.joined) r.added = named(t.strangers_due);
    r.what = t.mailbox_hosts;
    r.ask = false;
    r.said_no = t.said_no;
    r.set = t.reach_named;
    r.shared = t.has_mailboxes;
    // The kept yes is what waits for a host to name.
    r.waiting = !t.has_mailboxes && t.yes_kept;
    // There must be a stranger to learn something and a host to learn about. The question falls
    // away only once the group is joined and the reach is named in it; either one alone still
    // asks.
    view.public_ = !r.who.empty() && t.has_mailboxes && !(t.joined && t.reach_named);
    return view;
}

// Expects at least one name in `who`, which holds whenever public_ is true. Two names give "A, B
// in G are not a contact of yours", one gives "A in G is".
std::string question(std::string_view group_name, const ReachView& view) {
    const auto& who = view.record.who;
    std::string out = joined_by(who, ", ");
    out += " in ";
    out += group_name;
    out += who.size() == 1 ? " is" : " are";
    out += " not a contact of yours, and would learn where your host is (";
    out += joined_by(view.record.what, ", ");
    out += "), as would anyone added later. Say whether to share it there: with it they can leave you messages "
           "while you are away, and without it they reach you only through someone in touch with both";
    return out;
}

std::string relayed_warning(std::span<const std::pair<std::string, std::string>> pairs, std::string_view group_name) {
    std::vector<std::string> sentences;
    // No pairs give an empty text, so a caller can test for that to see whether there is anything
    // to warn about.
    for (const auto& [a, b] : pairs) {
        sentences.push_back("Your devices have been passing messages between " + a + " and " + b +
                            ", and neither has named a host in " + std::string(group_name) +
                            ". They may not reach each other once you leave.");
    }
    return joined_by(sentences, " ");
}

std::vector<velkaron_interface::table::GroupShown> naming_hosts_shown(const core::Core& core, const Key32& person) {
    std::vector<velkaron_interface::table::GroupShown> out;
    for (const auto& id : core.groups_naming_hosts_to(person)) {
        const Space* space = full_space(core, id);
        // The name is read from the space itself, so a group that is not held in full is passed
        // over rather than shown nameless.
        if (!space) continue;
        velkaron_interface::table::GroupShown shown;
        shown.group = id;
        shown.name = group::name(*space);
        shown.what = core.telling(id).mailbox_hosts;
        out.push_back(std::move(shown));
    }
    return out;
}

}  // namespace velkarond::groups

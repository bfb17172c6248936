/*
 * Keeps approvals as nodes under the root of the account space and works out from them which
 * spaces a program may see or change. Reading goes from raw nodes to Approval values, then to the
 * live approvals of this device and program, then to spaces that are held, joined and not left.
 * Recording and revoking go the other way, as operations written to the account space, so the
 * views here are computed afresh on each call and nothing is cached. Functions that take the hub
 * fetch the core themselves, in a narrow block where a write follows.
 */
#include "velkarond/apps/approvals.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

namespace approvals_cpp {

namespace table = velkaron_interface::table;
using velkaron_space::state::Node;

// The last value of the field that is set.
const Value* last_set(const Node& node, std::uint64_t field) {
    const auto values = node.values(field);
    // Walks from the back and skips entries that carry no value, so an unset last entry falls
    // through to the one before it.
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->value) return &*it->value;
    return nullptr;
}

// Absent, not bytes and wrong length all give nullopt, so a caller needs just one test.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const Value* v) {
    if (!v || !v->as_bytes() || v->as_bytes()->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::ranges::copy(*v->as_bytes(), out.begin());
    return out;
}

// Turns a node into an Approval, or nullopt when device, space or program is missing or of the
// wrong type. The name and the change flag may be missing: they stay empty and false. The field
// numbers must match those written by record_approval and revoke.
std::optional<Approval> read(const Node& node) {
    Approval a;
    const auto device = fixed<32>(last_set(node, 1));
    const auto space = fixed<32>(last_set(node, 4));
    const Value* program = last_set(node, 2);
    if (!device || !space || !program || !program->as_text()) return std::nullopt;
    a.device = *device;
    a.space = *space;
    a.program = *program->as_text();
    if (const Value* name = last_set(node, 3); name && name->as_text()) a.name = *name->as_text();
    // Any integer other than 1 counts as see only.
    if (const Value* change = last_set(node, 5); change && change->as_int()) a.change = change->as_int()->get() == 1;
    // Looks at all values of the field, not just the last one set: a single 1 among them revokes,
    // and a different value beside it does not undo that.
    for (const auto& v : node.values(6))
        if (v.value && v.value->as_int() && v.value->as_int()->get() == 1) a.revoked = true;
    a.node = node.id;
    return a;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The device's public signing key is what approvals store as their device, so it decides which
// ones belong here.
Id own_key(const daemon::Daemon& hub) { return hub.keys->device.signing.public_key(); }

}  // namespace approvals_cpp

const velkaron_space::space::Space* whole(const core::Core& core, const Id& space) {
    const auto* s = core::open_in(core.holders, space);
    // A space with light data is turned away like one that is not open, so callers need only test
    // for null.
    if (!s || s->light_data()) return nullptr;
    return s;
}

std::vector<Approval> approvals(const core::Core& core) {
    std::vector<Approval> out;
    const auto* account = core.account();
    if (!account || !account->space) return out;
    const auto& state = account->space->state();
    for (const velkaron_space::state::Node* child : state.children(velkaron_space::state::ROOT)) {
        // Other kinds of node share the same root, and deleted children are still listed there, so
        // both are filtered out.
        if (child->deleted || !child->kind.is(APPROVAL_KIND)) continue;
        if (auto a = approvals_cpp::read(*child)) out.push_back(std::move(*a));
    }
    return out;
}

std::map<Id, bool> approved(daemon::Daemon& hub, std::string_view program) {
    const Id me = approvals_cpp::own_key(hub);
    std::vector<Approval> all;
    {
        // The approvals are copied out inside this block, so the filtering below runs after the
        // core is let go.
        auto core = hub.core();
        all = approvals(*core);
    }
    std::map<Id, bool> out;
    for (const auto& a : all) {
        // The program must match exactly; an approval of the same program recorded by another
        // device gives nothing here.
        if (a.device != me || a.program != program || a.revoked) continue;
        // A new entry starts as false, so a see approval and a change approval for one space add
        // up to true in either order.
        out[a.space] = out[a.space] || a.change;
    }
    return out;
}

std::vector<Visible> visible(daemon::Daemon& hub, std::string_view program) {
    // Called before the core is fetched below, because approved fetches it for itself.
    const auto allowed = approved(hub, program);
    std::vector<Visible> out;
    if (allowed.empty()) return out;
    auto core = hub.core();
    if (!core->identity) return out;
    const Id me = core->identity->log.id();
    for (const auto& [id, holder] : core->holders) {
        const auto* space = whole(*core, id);
        if (!space || !space->kind().name()) continue;
        auto it = allowed.find(id);
        // An approval alone is not enough: the space must also be joined, be the current one for
        // its id, and not have been left by this identity.
        if (it == allowed.end() || !core->is_joined(id) || core->current(id) != id || space->has_left(me)) continue;
        const auto role = space->role_of(me);
        // Writing needs both the approval's change flag and a role other than 0. A change approval
        // with role 0 still lists the space, but read only.
        out.push_back(Visible{id, *space->kind().name(), it->second && role && *role != 0});
    }
    return out;
}

std::vector<std::pair<Id, std::string>> spaces_of_application(daemon::Daemon& hub, const Id& root) {
    std::vector<std::pair<Id, std::string>> out;
    {
        auto core = hub.core();
        if (!core->identity) return out;
        const Id me = core->identity->log.id();
        for (const auto& [id, holder] : core->holders) {
            const auto* space = whole(*core, id);
            // The name of a space's kind is the root of its application; a space whose kind has no
            // name belongs to none.
            if (!space || !space->kind().name() || *space->kind().name() != root) continue;
            if (!core->is_joined(id) || core->current(id) != id || space->has_left(me)) continue;
            out.emplace_back(id, local_name(*core, id));
        }
    }
    // Equal names are ordered by id, so spaces with the same label keep a fixed order between
    // calls.
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    return out;
}

std::expected<void, Error> record_approval(daemon::Daemon& hub, std::string_view program, std::string_view name,
                                           const Id& space, bool change) {
    std::optional<Id> account;
    {
        // Just the id is taken here; the core is let go before write_and_push runs.
        auto core = hub.core();
        account = core->account_id();
    }
    if (!account) return std::unexpected(Error("the account space is not here yet"));
    const Id me = approvals_cpp::own_key(hub);
    auto fields = Record()
                      .with(1, me)
                      .with(2, std::string(program))
                      .with(3, std::string(name))
                      .with(4, space)
                      .with(5, std::uint64_t{change ? 1u : 0u});
    // Makes a new node on each call, even when one exists for the same program and space. The
    // views merge such nodes, but revoke marks one at a time, so another unrevoked node keeps the
    // space visible.
    std::vector<core::SpaceOp> ops{core::SpaceOp::create(velkaron_space::entry::NodeKind::uint(APPROVAL_KIND),
                                                         velkaron_space::state::ROOT, "approval", std::move(fields))};
    auto written = hub.write_and_push(*account, std::move(ops));
    if (!written) return std::unexpected(written.error());
    return {};
}

std::string local_name(const core::Core& core, const Id& space) {
    const auto* account = core.account();
    if (!account || !account->space) return {};
    // The first record for the space that was not declined gives the label; a declined one is
    // passed over.
    for (const auto& r : velkaron_space::account::spaces(account->space->state()))
        if (r.space == space && !r.declined) return r.label;
    return {};
}

std::pair<std::string, std::optional<Id>> covers(const core::Core& core, const Approval& approval) {
    if (core.holders.contains(approval.space)) {
        std::string name = local_name(core, approval.space);
        // A held space without a label is shown by its id in hex, so the row is not blank.
        if (name.empty()) name = velkaron_encoding::text::hex(approval.space);
        return {std::move(name), approval.space};
    }
    return {"nothing: it was made for every space of an application, and covers none now", std::nullopt};
}

std::vector<velkaron_interface::table::ApprovalShown> list_approvals(daemon::Daemon& hub) {
    const Id me = approvals_cpp::own_key(hub);
    std::vector<velkaron_interface::table::ApprovalShown> out;
    auto core = hub.core();
    const auto* account = core->account();
    for (const auto& a : approvals(*core)) {
        velkaron_interface::table::ApprovalShown row;
        row.change = a.change;
        row.covers = covers(*core, a).first;
        // The device name is filled in only when the account space knows one; otherwise the row
        // keeps its default.
        if (account && account->space)
            if (auto name = velkaron_space::account::device_name(account->space->state(), a.device)) row.device = *name;
        row.id = a.node;
        row.name = a.name;
        row.program = a.program;
        row.revoked = a.revoked;
        row.this_device = a.device == me;
        row.space = a.space;
        out.push_back(std::move(row));
    }
    return out;
}

// Finds an approval by the start of its node id in hex, given as bytes or as text, and marks it
// revoked. Approvals of other devices and ones already revoked are matched too.
std::expected<void, Error> revoke(daemon::Daemon& hub, const velkaron_interface::typed::Reference& id) {
    std::string text;
    if (const auto* bytes = std::get_if<Bytes>(&id.v)) {
        text = velkaron_encoding::text::hex(*bytes);
    } else {
        text = std::get<std::string>(id.v);
    }
    text = approvals_cpp::lowered(std::move(text));
    std::optional<Approval> found;
    std::optional<Id> account;
    {
        auto core = hub.core();
        std::size_t matches = 0;
        for (auto& a : approvals(*core)) {
            if (!velkaron_encoding::text::hex(a.node).starts_with(text)) continue;
            // Counts past one before anything is written, so an ambiguous prefix changes nothing.
            // With ids starting ab1 and ab2, ab is refused and ab1 is accepted.
            if (++matches > 1) return std::unexpected(Error("more than one approval starts with " + text));
            found = a;
        }
        if (!found) return std::unexpected(Error("there is no approval " + text));
        account = core->account_id();
    }
    if (!account) return std::unexpected(Error("the account space is not here yet"));
    // Sets the revoked field and leaves the node in place, so list_approvals can still show it,
    // marked as revoked.
    std::vector<core::SpaceOp> ops{core::SpaceOp::set(found->node, 6, Value(std::uint64_t{1}))};
    auto written = hub.write_and_push(*account, std::move(ops));
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace velkarond::apps

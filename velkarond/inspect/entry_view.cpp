// The views of a space's entries: a window of its log or of its stored
// sealed entries, and one entry whole or the value a path reaches in it.

#include <algorithm>
#include <unordered_map>

#include "velkarond/inspect/open.hpp"

namespace velkarond::inspect {

namespace {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::space::Space;
using velkaron_space::entry::SpaceOpBody;
using IdMap = std::unordered_map<Id, Id, velkaron_identity::dag::IdHash>;

constexpr std::string_view SEALED_ONLY =
    "this space cannot be opened here: only its sealed entries can be seen";
constexpr std::string_view HOLDS_SECRET = "that holds a secret, and secrets are not shown";

// Sealed id to entry id, over every sealed form the space holds.
IdMap sealed_to_entry(const Space* space) {
    IdMap out;
    // An unopened space gives an empty map, so a match found in the map implies that `space` is
    // not null; the sealed listing relies on this.
    if (!space) return out;
    (void)space->any_sealed_id([&](const Id& sealed_id, const Id& entry_id) {
        out.emplace(sealed_id, entry_id);
        // Returning false keeps the search going, so it passes over every pair; its overall result
        // says nothing and is dropped.
        return false;
    });
    return out;
}

// Paths inside the entry record that lead to hidden operation values.
std::vector<std::vector<std::int64_t>> secret_paths(const Space& space, const std::set<NodeId>& secret,
                                                    const SpaceEntry& entry) {
    // Each path starts with field 5, the entry's operations, followed by the operation's index. If
    // the second operation sets field 2 of a secret node, the path is {5, 1, 3}. The cases must
    // stay in step with those `render_op` hides.
    std::vector<std::vector<std::int64_t>> out;
    const auto author_reach = velkaron_space::entry::reach_node_id(entry.author());
    for (std::size_t i = 0; i < entry.ops().size(); ++i) {
        const auto& body = entry.ops()[i].body();
        const auto n = static_cast<std::int64_t>(i);
        if (const auto* c = body.get_if<SpaceOpBody::Create>(); c && space.kind().is(1) && c->kind.is(5))
            out.push_back({5, n, 4, 2});
        if (const auto* s = body.get_if<SpaceOpBody::Set>();
            s && s->field == 2 && (secret.contains(s->node) || s->node == author_reach))
            out.push_back({5, n, 3});
    }
    return out;
}

// Whether the steps and the path agree on every step they share.
bool agrees(std::span<const Step> steps, const std::vector<std::int64_t>& path) {
    // Comparing only the shared steps catches both directions. Against {5, 1, 3}, the steps {5, 1}
    // agree because the value they reach contains the secret, and {5, 1, 3, 0} agree because they
    // lead inside it; {5, 0} do not. No steps at all means the whole record and agrees with every
    // path.
    const std::size_t shared = std::min(steps.size(), path.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const auto* n = std::get_if<std::int64_t>(&steps[i].v);
        // A step given as text matches no number, so it ends the agreement.
        if (!n || *n != path[i]) return false;
    }
    return true;
}

std::optional<Id> as_id(const Bytes& bytes) {
    if (bytes.size() != 32) return std::nullopt;
    return fixed<32>(bytes);
}

// Where the shown parts of an entry sit in its reply: ops, op, its shown form.
constexpr std::uint64_t OP_AT = 3;

}  // namespace

// Lists one window of either the stored sealed entries or the opened log. The sealed list also
// works for a space that cannot be opened; any other `view`, or none, means the log.
Shown<Window<table::InspectEntriesReply>> entries(Hub& hub, const table::InspectEntriesArgs& args) {
    auto opened = open_space(hub, args.space);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Holder& holder = *opened->holder;
    const Space* space = holder.space ? &*holder.space : nullptr;
    const Span w = window_of(args.after, args.limit);
    const IdMap to_entry = sealed_to_entry(space);
    Window<table::InspectEntriesReply> out;
    out.start = w.start;
    if (args.view && *args.view == "sealed") {
        std::vector<Id> ids;
        ids.reserve(holder.ids.placed());
        for (const auto& [id, loc] : holder.ids.places()) ids.push_back(id);
        // Sorting gives the window a fixed order, so index i names the same entry from one call to
        // the next as long as the stored set does not change.
        std::ranges::sort(ids);
        out.total = out.reply.total = ids.size();
        // A start past the end gives no items but still the total. Comparing `i - w.start` with
        // the length avoids the sum of start and length, which could overflow for a huge `after`.
        for (std::uint64_t i = w.start; i < ids.size() && i - w.start < w.length; ++i) {
            const Id& sealed_id = ids[i];
            table::InspectEntry item;
            item.sealed_id = sealed_id;
            const auto bytes = holder.get(sealed_id);
            // An id whose bytes cannot be fetched is still listed, with size 0 and an empty weight
            // for its sealed part.
            item.bytes = bytes ? bytes->size() : 0;
            if (bytes)
                if (auto sealed = velkaron_space::entry::SealedEntry::decode(*bytes)) {
                    item.epoch = sealed->epoch();
                    if (sealed->wraps()) item.wraps = sealed->wraps()->size();
                }
            const SpaceEntry* entry = nullptr;
            if (auto e = to_entry.find(sealed_id); e != to_entry.end()) {
                item.entry = e->second;
                item.position = space->graph().position(e->second);
                entry = space->entry(e->second);
            }
            item.weigh = weigh(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>(),
                               space, entry && !entry->is_skeleton() ? entry : nullptr);
            item.open_key = false;
            out.reply.entries.push_back(std::move(item));
        }
        return out;
    }
    if (!space) return std::unexpected(std::string(SEALED_ONLY));
    const auto& order = space->graph().sequence();
    out.total = out.reply.total = order.size();
    out.reply.pending = holder.waiting.size();
    const auto& validity = space->validity();
    for (std::uint64_t i = w.start; i < order.size() && i - w.start < w.length; ++i) {
        const Id& entry_id = order[i];
        const SpaceEntry* e = space->entry(entry_id);
        // Skeletons are passed over but still use up their place in the window and in the total.
        // With start 10, length 5 and a skeleton at 12, four items come back, at 10, 11, 13 and
        // 14, and the next window starts at 15. A caller must therefore step by the window's
        // length, not by the number of items received.
        if (!e || e->is_skeleton()) continue;
        table::InspectEntry item;
        item.position = i;
        item.entry = entry_id;
        std::optional<Bytes> bytes;
        // Without a sealed form, the sealed sizes are 0 while the signature and operations are
        // still weighed from the opened entry.
        if (const auto sealed_id = space->sealed_id_of(entry_id)) {
            item.sealed_id = *sealed_id;
            bytes = holder.get(*sealed_id);
        }
        item.weigh = weigh(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>(), space, e);
        item.time = e->time();
        item.parents = e->parents();
        item.author = e->author();
        item.signer = e->signer();
        item.epoch = e->epoch();
        item.genesis = e->is_genesis();
        item.starts_epoch = e->starts_epoch();
        // These verdicts are asked of the state, the validity and the judge separately; none is
        // worked out from another, so they may differ for one entry.
        item.accepted = space->state().is_accepted(entry_id);
        item.valid = validity.is_valid(entry_id);
        item.author_ok = space->judge().counts(entry_id);
        item.unwitnessed = validity.pending.contains(entry_id);
        out.reply.entries.push_back(std::move(item));
    }
    return out;
}

// Works out both ids of the entry, fetches what is held under them, and then answers either with
// the one value a path reaches or with the whole entry.
Shown<table::InspectEntryReply> entry(Hub& hub, const table::InspectEntryArgs& args) {
    auto opened = open_space(hub, args.space);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Holder& holder = *opened->holder;
    const Space* space = holder.space ? &*holder.space : nullptr;
    const Render render = Render::from(args.value_bytes, args.items, object_store(hub));

    std::optional<Id> sealed_id;
    std::optional<Id> entry_id;
    // When both ids are given, `sealed_id` decides and `entry` is not read. Either way the other
    // id is looked up through the opened space and stays empty if it is not known there.
    if (args.sealed_id) {
        auto id = id_of(args.sealed_id, "sealed_id", 32);
        if (!id) return std::unexpected(std::move(id.error()));
        sealed_id = as_id(*id);
        const IdMap to_entry = sealed_to_entry(space);
        if (auto e = to_entry.find(*sealed_id); e != to_entry.end()) entry_id = e->second;
    } else {
        auto id = id_of(args.entry, "entry", 32);
        if (!id) return std::unexpected(std::move(id.error()));
        // `id_of` has already fixed the length at 32, so `as_id` yields a value and the
        // dereference below holds.
        entry_id = as_id(*id);
        if (space)
            if (const auto held = space->sealed_id_of(*entry_id)) sealed_id = *held;
    }
    std::optional<Bytes> bytes;
    std::optional<Record> sealed_record;
    if (sealed_id) {
        bytes = holder.get(*sealed_id);
        // Bytes that do not decode leave the record empty but are kept, so the full reply can
        // still weigh them.
        if (bytes)
            if (auto r = Record::decode(*bytes)) sealed_record = std::move(*r);
    }
    const SpaceEntry* held = nullptr;
    // `held` is set only for a whole entry of an opened space; the later uses of `*space` and
    // `*entry_id` under `held` depend on that.
    if (space && entry_id)
        if (const auto* e = space->entry(*entry_id); e && !e->is_skeleton()) held = e;

    table::InspectEntryReply out;
    if (args.path) {
        const auto& path = *args.path;
        if (path.empty()) return std::unexpected(std::string("empty path"));
        // The first step names the record to start from, and the remaining steps lead into it.
        const auto* root = std::get_if<std::string>(&path[0].v);
        const std::span<const Step> rest = std::span<const Step>(path).subspan(1);
        std::optional<Value> start;
        if (root && *root == "sealed" && sealed_record) start = Value(*sealed_record);
        if (root && *root == "signed" && held) start = Value(held->signed_().to_record());
        if (root && *root == "entry" && held) start = Value(held->record().record());
        // An unknown root, a root that is not text and a record that is not held all get the same
        // answer. Past this point `root` is not null, since each start above required it.
        if (!start) return std::unexpected(std::string(NOTHING_THERE));
        // Field 5 is refused before the path is followed. A path of "sealed" alone is let through
        // here and has its field hidden after rendering.
        if (*root == "sealed" && !rest.empty())
            if (const auto* n = std::get_if<std::int64_t>(&rest[0].v); n && *n == 5)
                return std::unexpected(std::string(KEY_REFUSED));
        if (held) {
            const auto paths = secret_paths(*space, secret_nodes(*space), *held);
            if (*root == "entry" && std::ranges::any_of(paths, [&](const auto& p) { return agrees(rest, p); }))
                return std::unexpected(std::string(HOLDS_SECRET));
            // The signed record is judged more coarsely: once the entry has any secret path, the
            // whole record and everything under its field 1 are refused, while a first step of 2
            // goes on.
            if (*root == "signed" && !paths.empty()) {
                const auto* first = rest.empty() ? nullptr : std::get_if<std::int64_t>(&rest[0].v);
                if (rest.empty() || (first && *first == 1)) return std::unexpected(std::string(HOLDS_SECRET));
            }
        }
        auto reached = at(*start, rest);
        if (!reached) return std::unexpected(std::move(reached.error()));
        out.value = render.value(*reached, 0, 1);
        if (*root == "sealed" && rest.empty()) hide_field(*out.value);
        return out;
    }
    // The ids are returned even when nothing is held under them, so an unknown id gives a reply
    // with little more than the ids rather than an error.
    out.entry = entry_id;
    out.sealed_id = sealed_id;
    if (sealed_record) {
        out.sealed = render.record(*sealed_record, 0, 1);
        hide_field(*out.sealed);
    }
    if (bytes) out.weigh = weigh(*bytes, space, held);
    if (space && held) {
        // Collected once here and shared by all the operations rendered below.
        const auto secret_set = secret_nodes(*space);
        std::vector<table::InspectOp> ops;
        for (std::size_t i = 0; i < held->ops().size(); ++i) {
            const auto& op = held->ops()[i];
            table::InspectOp shown;
            shown.index = i;
            shown.bytes = op.encoded_len();
            // The new node's id follows from the entry id and the operation's position, so `i`
            // must be the index among all operations, not only among the creating ones.
            if (op.is<SpaceOpBody::Create>()) shown.creates = velkaron_space::entry::derived_id(*entry_id, i);
            const About about = op_about(*space, *held, i);
            if (about.kind) shown.kind = kind_of(*about.kind);
            if (about.reach) shown.reach = true;
            shown.op = render_op(render, *space, secret_set, op, *held, OP_AT);
            ops.push_back(std::move(shown));
        }
        out.ops = std::move(ops);
        // Field 5 is left out because the operations are already shown one by one, with their
        // secrets hidden; rendering it here would show them again unhidden.
        out.header = render.record(without(held->record().record(), 5), 0, 1);
        std::vector<table::SignatureShown> signatures;
        // The signed object gets a name so that it lives as long as the loop over its signatures.
        const auto signed_object = held->signed_();
        for (const auto& s : signed_object.signatures()) {
            table::SignatureShown shown;
            shown.key = s.key;
            shown.signature = Bytes(s.signature.begin(), s.signature.end());
            signatures.push_back(std::move(shown));
        }
        out.signatures = std::move(signatures);
        out.valid = space->validity().is_valid(*entry_id);
        out.accepted = space->state().is_accepted(*entry_id);
        out.position = space->graph().position(*entry_id);
        out.children = space->graph().children(*entry_id);
    }
    return out;
}

}  // namespace velkarond::inspect

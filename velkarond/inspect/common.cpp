// What the inspection views share: id arguments, windows, the brief of a
// held space and its label, the weight of an entry's bytes, what an
// operation touches and how it is shown, and the brief of a node.

#include <algorithm>

#include "identity/model.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/inspect/views.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::inspect {

namespace entry_ns = velkaron_space::entry;
using velkaron_space::space::Space;
using velkaron_space::entry::SpaceOpBody;

// The pointer is borrowed from the hub's net and is null when there is no net or the net has no
// object store.
velkaron_blob::store::ObjectStore* object_store(Hub& hub) {
    return hub.net && hub.net->objects ? hub.net->objects.get() : nullptr;
}

// Takes an id either as raw bytes or as hex text and returns exactly `length` bytes. For a length
// of 32 the text must decode to 32 bytes, so 64 hex digits. An absent argument gets its own
// message; wrong length and bad hex share one.
Shown<Bytes> id_of(const std::optional<Reference>& given, std::string_view label, std::size_t length) {
    if (!given) return std::unexpected("missing argument " + std::string(label));
    const auto refused = [&] {
        return std::unexpected(std::string(label) + " is " + std::to_string(length) + " bytes of hex");
    };
    Bytes bytes;
    if (const auto* b = std::get_if<Bytes>(&given->v)) {
        bytes = *b;
    } else {
        const auto& text = std::get<std::string>(given->v);
        bytes = velkaron_identity::model::hex_decode(text);
        // An empty decode of a non-empty text is a text that is not hex.
        if (bytes.empty() && !text.empty()) return refused();
    }
    // Empty text gets past the hex test above and is refused here, since 0 differs from the length
    // wanted.
    if (bytes.size() != length) return refused();
    return bytes;
}

// `after` becomes the index of the first item shown, not of the last one seen: 5 starts at index
// 5. A limit that is absent, 0 or above `WINDOW` gives a full `WINDOW`, so 0 does not mean an
// empty window.
Span window_of(std::optional<std::uint64_t> after, std::optional<std::uint64_t> limit) {
    const std::uint64_t length = limit && *limit >= 1 && *limit <= WINDOW ? *limit : WINDOW;
    return Span{after.value_or(0), length};
}

// A kind is either named or numbered; the number is dereferenced unchecked because it is only
// reached when there is no name.
velkaron_interface::typed::Kind kind_of(const entry_ns::NodeKind& kind) {
    if (const Id* name = kind.name()) return {Bytes(name->begin(), name->end())};
    return {*kind.number()};
}

// The first source that yields a non-empty label wins: the account itself, its contacts, its space
// records, then the files space and a group's own name. `space` may be null for a space that is
// not opened; the account's records can still label it, but the last two sources are then passed
// over.
std::optional<std::string> label_of(const Core& core, const Id& space_id, const Space* space) {
    const auto account_id = core.account_id();
    if (account_id && *account_id == space_id) return "account";
    if (const Holder* account = core.account(); account && account->space) {
        const auto& state = account->space->state();
        for (const auto& contact : velkaron_space::account::contacts(state))
            if (contact.relationship == space_id && !contact.display_name.empty()) return contact.display_name;
        for (const auto& record : velkaron_space::account::spaces(state))
            if (record.space == space_id && !record.label.empty()) return record.label;
    }
    if (!space) return std::nullopt;
    const auto files = core.files_id();
    if (files && *files == space_id) return "files";
    if (space->kind().is(4)) {
        auto name = velkaron_space::group::name(*space);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

// The sizes, ids, label and waiting count are filled for any holder; the counts taken from the
// graph, keyring, validity and state only when the space is opened.
table::InspectSpace space_brief(const Core& core, const Holder& holder) {
    table::InspectSpace out;
    out.bytes = 0;
    // Sums the lengths recorded in the holder's index, so no stored entry is read.
    for (const auto& [id, loc] : holder.ids.places()) out.bytes += loc.len;
    out.sealed = holder.ids.placed();
    const auto account_id = core.account_id();
    const auto files = core.files_id();
    out.account = account_id && *account_id == holder.id;
    out.files = files && *files == holder.id;
    out.id = holder.id;
    const Space* space = holder.space ? &*holder.space : nullptr;
    out.label = label_of(core, holder.id, space);
    out.opened = space != nullptr;
    out.pending = holder.waiting.size();
    if (space) {
        out.entries = space->graph().size();
        out.epochs = space->keyring().size();
        out.members = space->validity().members.size();
        out.nodes = space->state().nodes().size();
        out.valid = space->validity().valid.size();
        out.profile = kind_of(space->kind());
        // Without an identity there is no one to look up, and `my_role` stays unset.
        if (core.identity) out.my_role = space->role_of(core.identity->log.id());
        out.successor = space->successor();
    }
    return out;
}

// Splits the size of a sealed entry into parts and, when the opened entry is given too, the size
// of its signed content. `space` and `entry` may be null, and `sealed` may be empty.
table::Weight weigh(std::span<const std::uint8_t> sealed, const Space* space, const entry_ns::SpaceEntry* entry) {
    table::Weight out;
    out.wraps = 0;
    out.ciphertext = 0;
    out.aead = 0;
    if (auto record = Record::decode(sealed)) {
        if (const Value* wraps = record->get(4)) out.wraps = wraps->encoded_len();
        if (const Value* text = record->get(3); text && text->as_bytes()) out.ciphertext = text->as_bytes()->size();
        // The 16 bytes are a share of the ciphertext, not an addition to it, so they are not
        // subtracted again for the header below.
        out.aead = out.ciphertext >= 16 ? 16 : 0;
    }
    out.sealed = sealed.size();
    const std::uint64_t taken = out.ciphertext + out.wraps;
    // The header is what remains: 1000 sealed bytes with 700 of ciphertext and 200 of wraps leave
    // 100. Bytes that do not decode count wholly as header. The comparison keeps the unsigned
    // subtraction from wrapping round.
    out.header = sealed.size() > taken ? sealed.size() - taken : 0;
    if (space && entry && !entry->is_skeleton()) {
        const auto signed_object = entry->signed_();
        const std::uint64_t whole = signed_object.encode().size();
        const std::uint64_t body = signed_object.body_bytes().size();
        // Everything in the signed encoding outside the body counts as signature, framing
        // included: 500 bytes with a body of 400 give 100.
        out.signature = whole > body ? whole - body : 0;
        std::vector<table::WeighedOp> ops;
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < entry->ops().size(); ++i) {
            const auto& op = entry->ops()[i];
            table::WeighedOp w;
            const auto record = op.record();
            w.bytes = record.encoded_len();
            sum += w.bytes;
            if (const Value* number = record.get(0))
                if (auto kind = entry_ns::NodeKind::from_value(*number)) w.op = kind_of(*kind);
            const About about = op_about(*space, *entry, i);
            if (about.kind) w.kind = kind_of(*about.kind);
            if (about.reach) w.reach = true;
            ops.push_back(std::move(w));
        }
        out.ops = std::move(ops);
        // The body less its operations: a body of 400 with operations of 150 and 170 bytes leaves
        // 80 for the other fields and the framing.
        out.fields = body > sum ? body - sum : 0;
    }
    return out;
}

namespace {

// The node a set, move, delete or restore names.
std::optional<NodeId> target_of(const SpaceOpBody& body) {
    if (const auto* s = body.get_if<SpaceOpBody::Set>()) return s->node;
    if (const auto* m = body.get_if<SpaceOpBody::Move>()) return m->node;
    if (const auto* d = body.get_if<SpaceOpBody::Delete>()) return d->node;
    if (const auto* r = body.get_if<SpaceOpBody::Restore>()) return r->node;
    return std::nullopt;
}

// Each field 2 of a shown record, turned into the placeholder of a secret.
void hide_two(InspectValue& shown) {
    // A value shown without fields has nothing to replace. Otherwise the placeholder takes over
    // the `n` of the value it replaces, or 0 if there was none.
    if (!shown.fields) return;
    for (auto& field : *shown.fields)
        if (field.k == 2) field.v = secret(SECRET, field.v.n.value_or(0));
}

}  // namespace

// Tells which kind of node an operation touches, or that it touches the author's reach node.
// `index` must be below the number of operations; it is not checked. Both results stay empty when
// the operation names no node or the state does not know it.
About op_about(const Space& space, const entry_ns::SpaceEntry& entry, std::size_t index) {
    About out;
    const auto& body = entry.ops()[index].body();
    if (const auto* create = body.get_if<SpaceOpBody::Create>()) {
        out.kind = create->kind;
        return out;
    }
    const auto target = target_of(body);
    if (!target) return out;
    // The reach node id is derived from the entry's author, so only the author's own reach node is
    // recognised; it is reported by the flag, without a kind.
    if (*target == entry_ns::reach_node_id(entry.author())) {
        out.reach = true;
    } else if (const auto* node = space.state().node(*target)) {
        out.kind = node->kind;
    }
    return out;
}

// Renders the whole operation first and then overwrites the secret values in the shown copy. The
// conditions here and those in `secret_paths` describe the same secrets, so a change to one needs
// the same change in the other; otherwise a value hidden in the full view could be reached by a
// path.
InspectValue render_op(const Render& render, const Space& space, const std::set<NodeId>& secret_set,
                       const velkaron_space::space::SpaceOp& op, const entry_ns::SpaceEntry& entry,
                       std::uint64_t at) {
    InspectValue shown = render.record(op.record(), 0, at);
    if (!shown.fields) return shown;
    const auto& body = op.body();
    if (const auto* create = body.get_if<SpaceOpBody::Create>(); create && space.kind().is(1) && create->kind.is(5)) {
        for (auto& field : *shown.fields)
            if (field.k == 4) hide_two(field.v);
    }
    // Setting field 2 is hidden for two sorts of node: those in `secret_set`, which the caller
    // supplies, and the author's reach node, which is tested separately.
    if (const auto* set = body.get_if<SpaceOpBody::Set>(); set && set->field == 2) {
        if (secret_set.contains(set->node) || set->node == entry_ns::reach_node_id(entry.author())) {
            for (auto& field : *shown.fields)
                if (field.k == 3) field.v = secret(SECRET, field.v.n.value_or(0));
        }
    }
    return shown;
}

// The holder's space must be opened, as it is dereferenced without a test.
table::NodeBrief node_brief(const velkaron_space::state::Node& node, const Holder& holder) {
    table::NodeBrief out;
    std::uint64_t bytes = node.name.size();
    std::vector<std::vector<std::uint64_t>> fields;
    for (const auto& [k, values] : node.fields) {
        std::uint64_t sum = 0;
        for (const auto& v : values)
            if (v.value) sum += v.value->encoded_len();
        bytes += sum;
        // Each row is the field's key, its total bytes and its number of values: key 2 with values
        // of 10 and 14 bytes gives {2, 24, 2}. An entry without a value adds to the count but not
        // to the bytes.
        fields.push_back({k, sum, values.size()});
    }
    const auto& space = *holder.space;
    out.bytes = bytes;
    const auto& children = space.state().children_sets();
    const auto found = children.find(node.id);
    // A node missing from the children sets has no children, so this is 0 and not an error.
    out.children = found == children.end() ? 0 : found->second.size();
    out.created = node.created_at;
    out.created_in = node.created_in();
    out.creator = node.author;
    out.delete_conflict = node.contested;
    out.deleted = node.deleted;
    out.fields = std::move(fields);
    out.id = node.id;
    out.kind = kind_of(node.kind);
    out.name = node.name;
    out.parent = node.parent;
    out.position = space.graph().position(node.created_in());
    return out;
}

}  // namespace velkarond::inspect

/*
 * Turns a program's write into a signed-off space entry and translates values between the two
 * sides. Programs know members and files only by 16-byte handles, while spaces store 32-byte
 * identities and blob reference records; inward converts on the way in, outward and given on the
 * way out. A file handle works inward only after given has entered it in the shared table. The
 * write converts, checks and stores its ops under one hold of the core lock, then pushes the entry
 * after releasing it.
 */
#include "space/numbers.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

namespace write_cpp {

using velkaron_space::application::Type;

bool is_member(const FieldDef* f) { return f && f->type.code == Type::id32; }
bool is_file(const FieldDef* f) { return f && f->type.code == Type::blob; }

// The field must be a member or a file field, which inward makes sure of; a field that is not a
// member is treated as a file here.
std::expected<Value, std::string> one_inward(Inward& c, const FieldDef& field, const Value& value) {
    const bool member = field.type.code == Type::id32;
    const auto* bytes = value.as_bytes();
    if (!bytes || bytes->size() != 16)
        return std::unexpected(std::string(member ? "a member is given by its handle" : "a file is given by its handle"));
    if (member) {
        // Handles cannot be turned back into identities, so the handle of each member is computed
        // and compared. The list lives in the context and serves the later ops of the same write.
        if (!c.members) {
            c.members.emplace();
            for (const auto& [identity, role] : c.open.validity().members)
                c.members->emplace_back(member_handle(c.hub, c.program, c.space, identity), identity);
        }
        for (const auto& [h, identity] : *c.members)
            if (same(h, *bytes)) return Value(Bytes(identity.begin(), identity.end()));
        return std::unexpected(std::string("no member of the space has that handle"));
    }
    Handle given;
    std::ranges::copy(*bytes, given.begin());
    std::optional<Record> reference;
    {
        // write already holds the core lock here, so the order is core first, then files_mutex;
        // code that holds files_mutex must not go on to take the core. The reference is copied
        // because the entry may be evicted once the lock is gone.
        auto files = lock(c.hub.apps->files_mutex);
        if (const auto* entry = c.hub.apps->files.get(given, c.space)) reference = entry->reference;
    }
    // The table is shared by every program: an entry counts only when it is
    // this program's handle of that file.
    if (!reference || !same(file_handle(c.hub, c.program, c.space, *reference), given))
        return std::unexpected(std::string("no file of the space has that handle"));
    return Value(std::move(*reference));
}

// The empty Record only signals success; the ops themselves go to out. On a refusal out may be
// partly filled, and the caller drops it.
Result ops_of(const Record& args, std::vector<Record>& out) {
    const Value* ops = args.get(2);
    if (!ops || !ops->as_list()) return std::unexpected(no(MALFORMED, "ops are a list of records"));
    for (const Value& op : *ops->as_list()) {
        if (!op.as_record()) return std::unexpected(no(MALFORMED, "an op is a record"));
        out.push_back(*op.as_record());
    }
    return Record();
}

}  // namespace write_cpp

std::expected<Value, std::string> inward(Inward& context, const FieldDef* field, const Value& value) {
    // A null field, one the kind does not declare, also ends up here and leaves the value as it
    // came.
    if (!write_cpp::is_member(field) && !write_cpp::is_file(field)) return value;
    if (field->list) {
        // A single value given for a list field goes on unchanged to the check in write. Within a
        // list, the first handle that fails refuses the whole value.
        if (!value.as_list()) return value;
        std::vector<Value> out;
        for (const Value& item : *value.as_list()) {
            auto one = write_cpp::one_inward(context, *field, item);
            if (!one) return std::unexpected(one.error());
            out.push_back(std::move(*one));
        }
        return Value(std::move(out));
    }
    return write_cpp::one_inward(context, *field, value);
}

// Handles one value, never a list; outward calls it for each item. None means that the stored
// value does not have the shape its field needs.
std::optional<Value> given(const Outward& context, const FieldDef& field, const Value& stored) {
    if (field.type.code == velkaron_space::application::Type::id32) {
        const auto* bytes = stored.as_bytes();
        if (!bytes || bytes->size() != 32) return std::nullopt;
        Id identity;
        std::ranges::copy(*bytes, identity.begin());
        const Handle h = member_handle(context.hub, context.program, context.space, identity);
        return Value(Bytes(h.begin(), h.end()));
    }
    if (field.type.code == velkaron_space::application::Type::blob) {
        const auto* record = stored.as_record();
        if (!record) return std::nullopt;
        const Handle h = file_handle(context.hub, context.program, context.space, *record);
        {
            auto files = lock(context.hub.apps->files_mutex);
            // Without this entry the program could not use the handle in a later write, because
            // one_inward finds the reference through the table.
            context.hub.apps->files.keep(h, context.space, *record, context.connection);
        }
        return Value(Bytes(h.begin(), h.end()));
    }
    return stored;
}

std::optional<Value> outward(const Outward& context, const FieldDef* field, const Value& stored) {
    if (!field || !field->holds(stored)) return std::nullopt;
    if (!write_cpp::is_member(field) && !write_cpp::is_file(field)) return stored;
    if (field->list) {
        std::vector<Value> out;
        // as_list is dereferenced without a test of its own; this relies on holds above having
        // accepted the value for a list field.
        for (const Value& item : *stored.as_list()) {
            auto one = given(context, *field, item);
            // One item that cannot be given out withholds the whole list, so a program never gets
            // a shortened one.
            if (!one) return std::nullopt;
            out.push_back(std::move(*one));
        }
        return Value(std::move(out));
    }
    return given(context, *field, stored);
}

Result write(daemon::Daemon& hub, const Conn& conn, const Record& args) {
    using velkaron_space::entry::NodeKind;
    namespace op = velkaron_space::numbers::op;
    auto space = space_of(hub, conn, args, 1);
    if (!space) return std::unexpected(space.error());
    if (!space->may_write) return std::unexpected(no(NOT_NOW, "this program may not change that space"));
    auto documents = conn.documents();
    if (!documents) return std::unexpected(documents.error());
    const std::array<Id, 1> roots{space->root};
    // Narrows the connection's documents to the root of this space, so kinds from the program's
    // other applications do not count below.
    const Family family = (*documents)->only(roots);
    std::vector<Record> given_ops;
    if (auto read = write_cpp::ops_of(args, given_ops); !read) return std::unexpected(read.error());
    if (given_ops.empty()) return std::unexpected(no(FAILED, "a write has one op at least"));

    std::vector<Value> created;
    core::WrittenEntry written;
    {
        // The lock is held until the entry is written, so the state that the ops are checked
        // against is the one they are applied to. The pointers open and state are used only inside
        // this block.
        auto core = hub.core();
        if (!core->identity) return std::unexpected(no(FAILED, "this device has no identity yet"));
        const auto* open = whole(*core, space->space);
        if (!open) return std::unexpected(no(FAILED, "that space is not open here"));
        const auto& state = open->state();
        Inward context{hub, conn.program, space->space, *open, std::nullopt};
        std::vector<Record> converted;
        for (std::size_t p = 0; p < given_ops.size(); ++p) {
            Record copy = given_ops[p];
            const auto number = copy.uint(0);
            // Converts one value and puts it back into copy under the same key; a result that
            // holds a value is a refusal at position p, and none means success.
            const auto convert = [&](std::uint64_t key, const FieldDef* field, const Value& v) -> std::optional<No> {
                auto stored = inward(context, field, v);
                if (!stored) return no_at(p, stored.error());
                copy.insert(key, std::move(*stored));
                return std::nullopt;
            };
            if (number && *number == op::CREATE) {
                const Value* kind_value = copy.get(1);
                const auto kind = kind_value ? NodeKind::from_value(*kind_value) : std::nullopt;
                const auto* known = kind ? family.known(*kind) : nullptr;
                const Value* fields = copy.get(4);
                // With an unknown kind or no field record there is nothing to convert by, and the
                // op goes to the check as it came.
                if (known && fields && fields->as_record()) {
                    // The converted fields are gathered in a separate record because the loop
                    // walks a record inside copy; copy is changed only after the loop.
                    Record out;
                    for (const auto& [key, value] : *fields->as_record()) {
                        auto stored = inward(context, known->field(key), value);
                        if (!stored) return std::unexpected(no_at(p, stored.error()));
                        out.insert(key, std::move(*stored));
                    }
                    copy.insert(4, std::move(out));
                }
            } else if (number && *number == op::SET) {
                const Value* node_value = copy.get(1);
                const Value* field_value = copy.get(2);
                const Value* value = copy.get(3);
                const velkaron_space::state::Node* node = nullptr;
                // The size test protects the copy into the fixed-size node id. The node is looked
                // up in the state before this write, so the effects of earlier ops in the same
                // write are not seen.
                if (node_value && node_value->as_bytes() && node_value->as_bytes()->size() == 16) {
                    velkaron_space::entry::NodeId id;
                    std::ranges::copy(*node_value->as_bytes(), id.begin());
                    node = state.node(id);
                }
                const auto* known = node ? family.known(node->kind) : nullptr;
                std::optional<std::uint64_t> field_number;
                if (field_value)
                    if (auto f = copy.uint(2)) field_number = *f;
                if (known && field_number && value) {
                    // value points into copy, which convert is about to change, so the input is
                    // kept apart from it.
                    const Value original = *value;
                    if (auto refused = convert(3, known->field(*field_number), original)) return std::unexpected(*refused);
                }
            }
            // Each op goes in, converted or not, so an index reported by the check is also the
            // position in the program's own list.
            converted.push_back(std::move(copy));
        }
        auto checked = velkaron_space::application::check(family, state, core->identity->log.id(), converted);
        if (!checked) return std::unexpected(no_at(checked.error().index, checked.error().message));
        std::vector<core::SpaceOp> ops;
        for (auto& r : *checked) ops.push_back(core::SpaceOp::from_record(std::move(r)));
        auto entry = core->write_entry(space->space, std::move(ops));
        if (!entry) return std::unexpected(failed(entry.error()));
        written = std::move(*entry);
    }
    for (std::size_t p = 0; p < given_ops.size(); ++p) {
        const auto number = given_ops[p].uint(0);
        if (number && *number == op::CREATE) {
            // The id comes from the op's position in the write, not its rank among the creates:
            // for CREATE, SET, CREATE the reply lists two ids, derived from positions 0 and 2.
            const auto id = velkaron_space::entry::derived_id(written.id, p);
            created.emplace_back(Bytes(id.begin(), id.end()));
        }
    }
    std::vector<Bytes> entries{std::move(written.bytes)};
    hub.push(space->space, std::move(entries));
    hub.bump();
    // Key 0 is left free, since reply puts the status there. created is an empty list when the
    // write made no nodes.
    return Record().with(2, Value(std::move(created))).with(3, std::string("waiting"));
}

}  // namespace velkarond::apps

// Introductions: a contact introduced to the other person, or a member asking an admin to be
// introduced; the other side answers or declines.

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

using detail::bytes_n;
using detail::text_of;

SpaceOp create_introduction(const Id32& from, const Id32& about, std::string_view name,
                            const std::optional<std::string>& note,
                            const std::optional<Record>& answer, const std::optional<Id32>& group) {
    // Fields 1 to 3 are required and 4 to 6 are written only when given. Field 7 is not written
    // here; it appears when the introduction is declined.
    Record fields = Record().with(1, from).with(2, about).with(3, name);
    if (note) fields = std::move(fields).with(4, *note);
    if (answer) fields = std::move(fields).with(5, *answer);
    if (group) fields = std::move(fields).with(6, *group);
    return SpaceOp::create(entry::NodeKind::uint(kind::INTRODUCTION), state::ROOT,
                           "introduction", std::move(fields));
}

Ops answer_introduction(const NodeId& introduction, const Record& answer,
                        const std::optional<std::string>& name) {
    Ops out;
    out.push_back(SpaceOp::set(introduction, 5, Value(answer)));
    // Without a name no second op is made, and field 3 keeps its value.
    if (name) out.push_back(SpaceOp::set(introduction, 3, Value(*name)));
    return out;
}

// Leaves an answer in field 5 untouched, so an introduction can be read back with both an answer
// and `declined`.
SpaceOp decline_introduction(const NodeId& introduction) {
    return SpaceOp::set(introduction, 7, Value(std::uint64_t{1}));
}

std::vector<Introduction> introductions(const Space& space) {
    std::vector<Introduction> out;
    for (const Node* n : detail::live_children(space.state(), state::ROOT, kind::INTRODUCTION)) {
        // Who introduces whom, the name, the note and the group are read through authors_own,
        // while the answer and the refusal below are read in other ways. An introduction whose
        // `from` or `about` is not a 32-byte id is skipped.
        auto from = bytes_n<32>(authors_own(space, *n, 1));
        auto about = bytes_n<32>(authors_own(space, *n, 2));
        if (!from || !about) continue;
        Introduction i;
        i.from = *from;
        i.about = *about;
        if (const std::string* name = text_of(authors_own(space, *n, 3))) i.name = *name;
        if (const std::string* note = text_of(authors_own(space, *n, 4))) i.note = *note;
        i.group = bytes_n<32>(authors_own(space, *n, 6));
        // The last set value counts here, so an answer given on creation is replaced by one set
        // later. A value that is not a record leaves `answer` unset.
        if (const Value* answer = last_set(n->values(5)); answer && answer->as_record())
            i.answer = *answer->as_record();
        // Looked up with others_value and not authors_own, and only the integer 1 counts as
        // declined.
        i.declined = detail::is_int(detail::others_value(space, *n, 7), 1);
        i.id = n->id;
        i.author = n->author;
        out.push_back(std::move(i));
    }
    return out;
}

}  // namespace velkaron_space::relationship

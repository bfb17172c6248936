// The family of documents that apply to a space, and the check of a program's ops against
// it and the space's state.

#include <algorithm>
#include <map>

#include "space/application.hpp"
#include "space/numbers.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::application {

using value_read::uint_of;

namespace {

// Checks a program's request against what its documents declare and what the state holds, before
// anything is written. A Family flattens its documents into a map keyed by document id and kind
// number; check walks the ops in order, hands each to the Checker method for its number and stops
// at the first refusal. The created map is what the steps share: a create that passes records its
// kind there, so that later ops can name it as a parent by index. The state is only read, so
// existing nodes are judged as they stood before the request.
constexpr std::uint64_t OWNED_FIELD = 15;

Place place_of_kind(const NodeKind& kind) {
    // A 32-byte kind is no place any document names.
    const auto n = kind.number();
    // An empty kind would mean the root here, and kinds that go only under the root would then be
    // let in under such a node.
    return n ? Place::under(*n) : Place::under(~std::uint64_t{0});
}

// Holds references, so family, state and writer must outlive it. It serves one request, because
// the indexes in created have no meaning outside it.
struct Checker {
    const Family& family;
    const State& state;
    const Id32& writer;
    // The kind each passed create of this request makes, by op index.
    std::map<std::uint64_t, std::uint64_t> created;

    using Step = std::expected<void, std::string>;
    static std::unexpected<std::string> no(std::string text) {
        return std::unexpected(std::move(text));
    }

    std::expected<const Node*, std::string> node_of(const Record& op) const {
        const Value* v = op.get(1);
        // The length is settled before the copy into the fixed-size id. An op index is not
        // accepted here, so set, move, delete and restore can't reach a node by its create's index
        // in the same request.
        if (!v || !v->as_bytes() || v->as_bytes()->size() != 16)
            return no("it names no node by its id");
        state::NodeId id;
        std::ranges::copy(*v->as_bytes(), id.begin());
        const Node* n = state.node(id);
        if (!n) return no("there is no such node");
        return n;
    }

    std::expected<Place, std::string> parent_place(const Record& op, std::size_t index) const {
        const Value* v = op.get(2);
        if (!v) return no("it has no parent");
        if (const auto n = uint_of(v)) {
            auto it = created.find(*n);
            // The index must point back at a create that passed. For op 2, index 0 works if op 0
            // was a create; 2 itself is refused, and so is 1 if op 1 was a set.
            if (*n >= index || it == created.end())
                return no("no create comes at " + std::to_string(*n) + " before it");
            return Place::under(it->second);
        }
        if (const auto* b = v->as_bytes()) {
            if (b->size() != 16) return no("a parent is 16 bytes");
            state::NodeId id;
            std::ranges::copy(*b, id.begin());
            if (id == state::ROOT) return Place::root();
            const Node* n = state.node(id);
            if (!n) return no("its parent is no node");
            return place_of_kind(n->kind);
        }
        return no("a parent is an id or an index");
    }

    // Nodes without the author-owned mark pass for any writer; a marked one passes only for its
    // author.
    Step owner(const Node& n) const {
        if (n.author_owned() && n.author != writer) return no("that node is its author's own");
        return {};
    }

    static Step at_most(const Record& op, std::uint64_t key, std::string_view text) {
        // Looks at the last field alone, which relies on the record keeping its fields in
        // ascending key order.
        if (!op.empty() && op.fields().back().first > key) return no(std::string(text));
        return {};
    }

    std::expected<Record, std::string> create(const Record& op, std::size_t index) {
        const Value* k = op.get(1);
        std::optional<NodeKind> kind;
        if (k) {
            if (const auto n = uint_of(k))
                kind = NodeKind::uint(*n);
            else if (k->as_bytes() && k->as_bytes()->size() == 32)
                kind = NodeKind::from_value(*k);
        }
        // A 32-byte kind gets past this test, but Family::known finds no number in it, so the
        // create is refused as undeclared just below.
        if (!kind) return no("it has no kind");
        const Known* known = family.known(*kind);
        if (!known) return no("no document of this program declares its kind");
        auto place = parent_place(op, index);
        if (!place) return std::unexpected(place.error());
        if (!known->goes(*place)) return no("a " + known->name + " does not go there");
        const Value* name = op.get(3);
        if (!name || !name->as_text()) return no("it has no name");
        Record fields;
        if (const Value* f = op.get(4)) {
            if (!f->as_record()) return no("its fields are not a record");
            fields = *f->as_record();
        }
        // No parsed document can declare key 15, so a program that sends the mark itself is
        // refused in this loop, and the insert after it meets no earlier entry.
        for (const auto& [key, value] : fields) {
            const FieldDef* def = known->field(key);
            if (!def) return no("a " + known->name + " has no field " + std::to_string(key));
            if (!def->holds(value))
                return no("field " + std::to_string(key) + " (" + def->name +
                          ") is not of its type");
        }
        if (known->author_owned) fields.insert(OWNED_FIELD, std::uint64_t{1});
        if (auto ok = at_most(op, 4, "a create here has fields 1 to 4 only"); !ok)
            return std::unexpected(ok.error());
        // The key is the op's index, not a count of creates: if op 0 is a set and op 1 this
        // create, a child names its parent as 1.
        created[index] = known->number;
        // Field 4 is written even when the op had none, holding an empty record or just the mark.
        return op.with(4, std::move(fields));
    }

    Step set(const Record& op) const {
        auto n = node_of(op);
        if (!n) return std::unexpected(n.error());
        // One undeclared field already on the node is enough to refuse the set, whichever field it
        // names. Passing also means that the kind is known, so the pointer from family.known below
        // is not null.
        if (!family.knows(**n)) return no("this program does not know that node, or a field of it");
        if (auto ok = owner(**n); !ok) return ok;
        const auto field = uint_of(op.get(2));
        if (!field) return no("it names no field");
        const Known* known = family.known((*n)->kind);
        const FieldDef* def = known->field(*field);
        if (!def) return no("a " + known->name + " has no field " + std::to_string(*field));
        // A set without field 3 carries no value, so there is no type to check and it passes for
        // any declared field.
        if (const Value* v = op.get(3); v && !def->holds(*v))
            return no("field " + std::to_string(*field) + " (" + def->name +
                      ") is not of its type");
        return at_most(op, 3, "a set here has fields 1 to 3 only");
    }

    Step move(const Record& op, std::size_t index) const {
        auto n = node_of(op);
        if (!n) return std::unexpected(n.error());
        if (!family.knows(**n)) return no("this program does not know that node, or a field of it");
        if (auto ok = owner(**n); !ok) return ok;
        auto place = parent_place(op, index);
        if (!place) return std::unexpected(place.error());
        const Known* known = family.known((*n)->kind);
        if (!known->goes(*place)) return no("a " + known->name + " does not go there");
        const Value* name = op.get(3);
        if (!name || !name->as_text()) return no("it has no name");
        return at_most(op, 3, "a move here has fields 1 to 3 only");
    }

    // Asks only that the kind is known, so a node holding undeclared fields can still be deleted
    // or restored, though not set or moved.
    Step delete_or_restore(const Record& op) const {
        auto n = node_of(op);
        if (!n) return std::unexpected(n.error());
        if (!family.known((*n)->kind)) return no("this program does not know that node's kind");
        if (auto ok = owner(**n); !ok) return ok;
        return at_most(op, 1, "a delete or restore here has field 1 only");
    }
};

}  // namespace

const FieldDef* Known::field(std::uint64_t key) const {
    auto it = std::ranges::find(fields, key, &FieldDef::key);
    return it == fields.end() ? nullptr : &*it;
}

// A kind declared without places goes nowhere, so no create or move of it passes.
bool Known::goes(const Place& place) const {
    return std::ranges::find(places, place) != places.end();
}

// Going through by_id leaves documents_ sorted by id, which the binary search in document and the
// first match in known depend on. The kinds are copied into kinds_ before the document is moved
// away.
Family::Family(std::vector<Document> documents) {
    std::map<Id32, Document> by_id;
    for (Document& d : documents) by_id.insert_or_assign(d.id, std::move(d));
    for (auto& [id, d] : by_id) {
        for (const KindDef& k : d.kinds)
            kinds_.insert_or_assign({id, k.number},
                                    Known{k.name, k.places, k.fields, k.number, k.author_owned, id});
        documents_.push_back(std::move(d));
    }
}

// Ids that match no document are ignored, and an empty list gives an empty family, which knows no
// kind.
Family Family::only(std::span<const Id32> ids) const {
    std::vector<Document> kept;
    for (const Document& d : documents_)
        if (std::ranges::find(ids, d.id) != ids.end()) kept.push_back(d);
    return Family(std::move(kept));
}

const Document* Family::document(const Id32& id) const {
    auto it = std::ranges::lower_bound(documents_, id, {}, &Document::id);
    return it != documents_.end() && it->id == id ? &*it : nullptr;
}

// The result points into kinds_, so it must not be used after this Family is gone.
const Known* Family::known(const NodeKind& kind) const {
    const auto number = kind.number();
    if (!number) return nullptr;
    for (const Document& d : documents_)
        if (auto it = kinds_.find({d.id, *number}); it != kinds_.end()) return &it->second;
    return nullptr;
}

bool Family::knows(const Node& node) const {
    const Known* k = known(node.kind);
    if (!k) return false;
    return std::ranges::all_of(node.fields, [&](const auto& field) {
        // No document declares key 15, so the mark is judged by whether the kind is author-owned.
        if (field.first == OWNED_FIELD) return k->author_owned;
        return k->field(field.first) != nullptr;
    });
}

bool Family::fits(const State& state, const Node& node) const {
    const Known* k = known(node.kind);
    if (!k) return false;
    Place place = Place::root();
    if (node.parent != state::ROOT) {
        const Node* parent = state.node(node.parent);
        if (!parent) return false;
        place = place_of_kind(parent->kind);
    }
    if (!k->goes(place)) return false;
    // A field can hold several values, and each one that is set must be of the declared type;
    // entries without a value pass.
    return std::ranges::all_of(node.fields, [&](const auto& field) {
        if (field.first == OWNED_FIELD) return k->author_owned;
        const FieldDef* def = k->field(field.first);
        return def && std::ranges::all_of(field.second, [&](const state::FieldValue& v) {
                   return !v.value || def->holds(*v.value);
               });
    });
}

std::expected<std::vector<Record>, Refusal> check(const Family& family, const State& state,
                                                  const Id32& writer,
                                                  std::span<const Record> ops) {
    Checker checker{family, state, writer, {}};
    std::vector<Record> out;
    out.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Record& op = ops[i];
        const auto number = uint_of(op.get(0));
        std::expected<void, std::string> step;
        // The final else below takes whatever in this range is not create, set or move, so a new
        // op number placed inside it would be checked as a delete or restore.
        if (!number || *number < numbers::op::CREATE || *number > numbers::op::RESTORE) {
            step = Checker::no("a program writes create, set, move, delete and restore only");
        } else if (*number == numbers::op::CREATE) {
            auto written = checker.create(op, i);
            // A create is the one op whose record is rewritten, so it is stored here and skips the
            // unchanged copy at the end of the loop.
            if (written) {
                out.push_back(std::move(*written));
                continue;
            }
            step = std::unexpected(written.error());
        } else if (*number == numbers::op::SET) {
            step = checker.set(op);
        } else if (*number == numbers::op::MOVE) {
            step = checker.move(op, i);
        } else {
            step = checker.delete_or_restore(op);
        }
        if (!step) return std::unexpected(Refusal{step.error(), i});
        out.push_back(op);
    }
    return out;
}

}  // namespace velkaron_space::application

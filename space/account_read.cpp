// The account readers: nodes of the account tree read into records.

#include <algorithm>

#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

using detail::bytes_n;
using detail::is_int;
using detail::live_children;
using detail::text_of;
using detail::uint_of;

namespace {

const Value* last_of(const Node& n, std::uint64_t field) {
    return last_set(n.values(field));
}

// Gives no id when the field is missing or is not 32 bytes long, which lets callers treat both as
// absent.
std::optional<Id32> id_field(const Node& n, std::uint64_t field) {
    return bytes_n<32>(last_of(n, field));
}

// Empty both when the field holds no text and when trimming leaves nothing, so blank names never
// reach the records.
std::optional<std::string> trimmed_field(const Node& n, std::uint64_t field) {
    const std::string* t = text_of(last_of(n, field));
    if (!t) return std::nullopt;
    return trimmed(*t);
}

// Contacts and invitations both keep this record in field 10.
std::optional<Met> met_field(const Node& n) {
    const Value* v = last_of(n, 10);
    if (!v || !v->as_record()) return std::nullopt;
    return Met::from_record(*v->as_record());
}

// Identity and relationship are required, and without either the node yields no contact. The other
// fields have a fallback or stay empty.
std::optional<ContactRecord> read_contact(const Node& n) {
    auto identity = id_field(n, 1);
    auto relationship = id_field(n, 3);
    if (!identity || !relationship) return std::nullopt;
    ContactRecord c;
    if (const Value* p = last_of(n, 11); p && p->as_record()) c.picture = *p->as_record();
    c.suggested_name = trimmed_field(n, 12);
    // named is set only when the contact's own name is used. With a blank field 2 and "Ann" in
    // field 12, display_name is "Ann" but the contact does not count as named.
    if (auto name = trimmed_field(n, 2)) {
        c.display_name = std::move(*name);
        c.named = true;
    } else if (c.suggested_name) {
        c.display_name = *c.suggested_name;
    } else {
        c.display_name = short_key(*identity);
    }
    c.category = trimmed_field(n, 9).value_or("People");
    c.met = met_field(n);
    c.node = n.id;
    c.identity = *identity;
    c.relationship = *relationship;
    // Flags are judged over all values of the field, not just the last, so a conflict is not
    // hidden. contact_change uses the same helpers for fields 6, 7 and 8; a change here must be
    // made there too.
    c.trusted = all_ones(n.values(7));
    c.introductions = not_denied(n.values(6));
    c.refused = any_one(n.values(8));
    c.account_given = all_ones(n.values(5));
    c.marker = id_field(n, 13);
    return c;
}

std::optional<PlacementRecord> read_placement(const Node& n) {
    auto device = id_field(n, 1);
    auto how = uint_of(last_of(n, 2));
    // The range check comes before the cast, so Mode::How receives only 0 to 3.
    if (!device || !how || *how > 3) return std::nullopt;
    PlacementRecord p;
    p.mode.how = static_cast<Mode::How>(*how);
    // Only this mode needs field 5. Without a day count the placement is dropped, while the other
    // modes ignore the field.
    if (p.mode.how == Mode::How::days) {
        auto days = uint_of(last_of(n, 5));
        if (!days) return std::nullopt;
        p.mode.days = *days;
    }
    if (const std::string* folder = text_of(last_of(n, 3))) p.folder = *folder;
    p.node = n.id;
    p.device = *device;
    p.light = is_int(last_of(n, 4), 1);
    return p;
}

// Only the id is required. A placement that cannot be read is skipped without losing the space.
std::optional<SpaceRecord> read_space(const State& state, const Node& n) {
    auto space = id_field(n, 1);
    if (!space) return std::nullopt;
    SpaceRecord s;
    if (const std::string* label = text_of(last_of(n, 2))) s.label = *label;
    for (const Node* child : live_children(state, n.id, kind::PLACEMENT))
        if (auto p = read_placement(*child)) s.placements.push_back(std::move(*p));
    s.node = n.id;
    s.space = *space;
    s.declined = is_int(last_of(n, 3), 1);
    // This is the link to the predecessor that succeeded_chain follows.
    s.followed_from = id_field(n, 4);
    return s;
}

std::optional<DeviceRecord> read_device(const Node& n) {
    auto key = id_field(n, 1);
    if (!key) return std::nullopt;
    DeviceRecord d;
    if (const std::string* name = text_of(last_of(n, 2))) d.name = *name;
    // Items that are not records are skipped one by one, so the endpoints may be fewer than the
    // stored list.
    if (const Value* v = last_of(n, 6); v && v->as_list())
        for (const Value& item : *v->as_list())
            if (const Record* r = item.as_record()) d.endpoints.push_back(*r);
    d.node = n.id;
    d.key = *key;
    d.always_on = is_int(last_of(n, 3), 1);
    d.own_host = is_int(last_of(n, 4), 1);
    d.own_host_second = is_int(last_of(n, 5), 1);
    return d;
}

std::optional<InvitationRecord> read_invitation(const State& state, const Node& n) {
    const Value* invitation = last_of(n, 1);
    if (!invitation || !invitation->as_record()) return std::nullopt;
    InvitationRecord i;
    i.meant_for = trimmed_field(n, 3);
    i.met = met_field(n);
    i.node = n.id;
    i.made_by_entry = n.created_in();
    i.invitation = *invitation->as_record();
    // Counts the live use nodes without reading their fields.
    i.uses = live_children(state, n.id, kind::INVITATION_USE).size();
    // These two are off only for a 0, so a stray 2 still reads as on, while cancelled needs
    // exactly a 1.
    i.trusted = !is_int(last_of(n, 7), 0);
    i.introductions = !is_int(last_of(n, 6), 0);
    i.cancelled = is_int(last_of(n, 2), 1);
    return i;
}

// Name and the first two ids are required. The flag in field 5 is not written by create_persona.
std::optional<PersonaRecord> read_persona(const Node& n) {
    const std::string* name = text_of(last_of(n, 1));
    auto first = id_field(n, 2);
    auto second = id_field(n, 3);
    if (!name || !first || !second) return std::nullopt;
    return PersonaRecord{*name,    *first, *second, id_field(n, 4), is_int(last_of(n, 5), 1),
                         n.id};
}

// Fields 1 and 2 are taken through only_value, not last_of. One malformed pair refuses the whole
// node, so a caller never gets a shortened list of guardians.
std::optional<GuardiansRecord> read_guardians(const Node& n) {
    auto policy = bytes_n<32>(only_value(n.values(1)));
    const Value* list = only_value(n.values(2));
    if (!policy || !list || !list->as_list()) return std::nullopt;
    GuardiansRecord g;
    for (const Value& item : *list->as_list()) {
        const Record* r = item.as_record();
        if (!r) return std::nullopt;
        auto identity = bytes_n<32>(r->get(1));
        auto salt = bytes_n<32>(r->get(2));
        if (!identity || !salt) return std::nullopt;
        g.pairs.push_back(GuardianPair{*identity, *salt});
    }
    g.time = n.created_at;
    g.node = n.id;
    g.policy_entry = *policy;
    return g;
}

// Read must return an optional; its value_type becomes the element type. Nodes for which it is
// empty are left out, and the rest keep the children order.
template <class Read>
auto read_all(const State& state, std::uint64_t kind, Read read) {
    using R = typename std::invoke_result_t<Read, const Node&>::value_type;
    std::vector<R> out;
    for (const Node* n : live_children(state, state::ROOT, kind))
        if (auto r = read(*n)) out.push_back(std::move(*r));
    return out;
}

}  // namespace

// Only field 1 is required; a missing or malformed id or text leaves that member empty.
std::optional<Met> Met::from_record(const Record& record) {
    auto how = uint_of(record.get(1));
    if (!how) return std::nullopt;
    Met m;
    m.how = *how;
    m.by = bytes_n<32>(record.get(2));
    m.group = bytes_n<32>(record.get(3));
    if (const std::string* via = text_of(record.get(4))) m.via = *via;
    return m;
}

// Writes the same field numbers that from_record reads, and leaves absent members out.
Record Met::to_record() const {
    Record r = Record().with(1, detail::clamped(how));
    if (by) r.insert(2, *by);
    if (group) r.insert(3, *group);
    if (via) r.insert(4, *via);
    return r;
}

// The list holds hosts refused under any of the spaces that were asked for, so an earlier space's
// refusal counts as well.
bool HostsNo::not_this(const Id32& host) const {
    return std::ranges::any_of(not_this_list, [&](const auto& p) { return p.second == host; });
}

// One identity can appear several times, once per live node; nodes_of, refused and connects deal
// with that.
std::vector<ContactRecord> contacts(const State& state) {
    return read_all(state, kind::CONTACT, read_contact);
}

// Includes declined spaces, and can list one space several times if it has several records.
std::vector<SpaceRecord> spaces(const State& state) {
    return read_all(state, kind::SPACE, [&](const Node& n) { return read_space(state, n); });
}

std::vector<HostRecord> hosts(const State& state) {
    return read_all(state, kind::HOST, [](const Node& n) -> std::optional<HostRecord> {
        const Value* grant = last_of(n, 1);
        if (!grant || !grant->as_bytes()) return std::nullopt;
        return HostRecord{*grant->as_bytes(), n.id};
    });
}

std::vector<DeviceRecord> devices(const State& state) {
    auto out = read_all(state, kind::DEVICE, read_device);
    // The stable sort keeps devices with equal keys in children order, so device_name and
    // own_host_ops settle on the same node.
    std::ranges::stable_sort(out, {}, &DeviceRecord::key);
    return out;
}

std::vector<Setting> settings(const State& state) {
    return read_all(state, kind::SETTING, [](const Node& n) -> std::optional<Setting> {
        const std::string* key = text_of(last_of(n, 1));
        const Value* value = last_of(n, 2);
        if (!key || !value) return std::nullopt;
        return Setting{*key, *value};
    });
}

// Same acceptance rule as settings, with the node's creation time added; keep the two in step.
std::vector<SettingMade> settings_made(const State& state) {
    return read_all(state, kind::SETTING, [](const Node& n) -> std::optional<SettingMade> {
        const std::string* key = text_of(last_of(n, 1));
        const Value* value = last_of(n, 2);
        if (!key || !value) return std::nullopt;
        return SettingMade{*value, *key, n.created_at};
    });
}

std::vector<PersonaRecord> personas(const State& state) {
    return read_all(state, kind::PERSONA, read_persona);
}

std::vector<GuardiansRecord> guardians_named(const State& state) {
    return read_all(state, kind::GUARDIANS, read_guardians);
}

std::vector<InvitationRecord> invitations(const State& state) {
    return read_all(state, kind::INVITATION,
                    [&](const Node& n) { return read_invitation(state, n); });
}

// Picking the smallest id makes the choice independent of children order when there are several
// self nodes. A missing or blank name gives an empty string, not an empty result.
std::optional<SelfNode> self_node(const State& state) {
    const Node* best = nullptr;
    for (const Node* n : live_children(state, state::ROOT, kind::SELF))
        if (!best || n->id < best->id) best = n;
    if (!best) return std::nullopt;
    return SelfNode{best->id, trimmed_field(*best, 1).value_or(std::string())};
}

// Returns a copy, so the result stays valid after the node is gone.
std::optional<Value> last(const Node& node, std::uint64_t field) {
    const Value* v = last_of(node, field);
    if (!v) return std::nullopt;
    return *v;
}

// The pointers lead into the caller's contacts and hold only as long as that storage is neither
// moved nor freed.
std::vector<const ContactRecord*> nodes_of(std::span<const ContactRecord> contacts,
                                           const Id32& identity) {
    std::vector<const ContactRecord*> out;
    for (const ContactRecord& c : contacts)
        if (c.identity == identity) out.push_back(&c);
    return out;
}

// One refused node is enough, whatever the other nodes of the identity say.
bool refused(std::span<const ContactRecord> contacts, const Id32& identity) {
    return std::ranges::any_of(
        contacts, [&](const ContactRecord& c) { return c.identity == identity && c.refused; });
}

// Every node of the identity must be trusted and not refused, and at least one must exist. A
// trusted node beside an untrusted one gives false, as does an unknown identity.
bool connects(std::span<const ContactRecord> contacts, const Id32& identity) {
    bool any = false;
    for (const ContactRecord& c : contacts) {
        if (c.identity != identity) continue;
        if (!c.trusted || c.refused) return false;
        any = true;
    }
    return any;
}

std::optional<std::string> device_name(const State& state, const Id32& key) {
    for (const DeviceRecord& d : devices(state))
        if (d.key == key) return d.name;
    return std::nullopt;
}

// Any one setting with the key and the integer 1 is enough; a setting with another value does not
// count.
bool is_restore_point(const State& state, const Id32& key) {
    const std::string wanted = restore_point_setting(key);
    const Value one(std::uint64_t{1});
    return std::ranges::any_of(settings(state), [&](const Setting& s) {
        return s.key == wanted && s.value == one;
    });
}

// Returns the space first and then its predecessors, nearest first: if C followed B and B followed
// A, C gives {C, B, A}. Callers rely on the space itself being at index 0.
std::vector<Id32> succeeded_chain(const State& state, const Id32& space) {
    // Bounds the walk: the chain never holds more than 64 ids, the space included.
    constexpr std::size_t most = 64;
    const std::vector<SpaceRecord> records = spaces(state);
    std::vector<Id32> chain{space};
    while (chain.size() < most) {
        // Refers into chain, so it must not be read after the push_back below, which may move the
        // elements.
        const Id32& at = chain.back();
        // Records without a link are passed over, so a duplicate record that has one can still
        // carry the chain on.
        auto it = std::ranges::find_if(records, [&](const SpaceRecord& r) {
            return r.space == at && r.followed_from.has_value();
        });
        if (it == records.end()) break;
        // Stops at an id already seen. If A follows B and B follows A, the result is {A, B}
        // instead of a loop.
        if (std::ranges::find(chain, *it->followed_from) != chain.end()) break;
        chain.push_back(*it->followed_from);
    }
    return chain;
}

// The opposite direction of succeeded_chain, but a single step: only direct successors are
// returned.
std::vector<Id32> followed_from(const State& state, const Id32& space) {
    std::vector<Id32> out;
    for (const SpaceRecord& r : spaces(state))
        if (r.followed_from == space) out.push_back(r.space);
    std::ranges::sort(out);
    // unique drops only neighbouring repeats, so the sort has to come first.
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
}

// Returns the marks of all conflicting values and all records of this space, not only the last
// one. Earlier spaces are not searched, and the result is unsorted and may repeat.
std::vector<NodeId> read_up_to(const State& state, const Id32& space) {
    std::vector<NodeId> out;
    for (const Node* n : live_children(state, state::ROOT, kind::SPACE)) {
        if (id_field(*n, 1) != space) continue;
        for (const FieldValue& v : n->values(6))
            if (auto mark = bytes_n<16>(v.value ? &*v.value : nullptr)) out.push_back(*mark);
    }
    return out;
}

// The position in ids decides the list: records of ids[0] are own, those of later ids earlier. The
// ids should not repeat, as in succeeded_chain's result, or a record would be listed twice.
HostsNo hosts_no_in(const State& state, std::span<const Id32> ids) {
    HostsNo out;
    const std::vector<const Node*> records = live_children(state, state::ROOT, kind::SPACE);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const Node* r : records) {
            if (id_field(*r, 1) != ids[i]) continue;
            (i == 0 ? out.own_records : out.earlier_records).push_back(r->id);
            // A no on one record of any listed space is enough, which is why yes_ops has to clear
            // all of them.
            if (any_one(r->values(5))) out.said_no = true;
            for (const Node* child : live_children(state, r->id, kind::NOT_THIS_HOST))
                if (auto host = id_field(*child, 1)) out.not_this_list.emplace_back(child->id, *host);
        }
    }
    // Sorted so that front is the smallest id, which not_this_host_ops takes as the parent.
    // not_this_list keeps the order of the walk.
    std::ranges::sort(out.own_records);
    std::ranges::sort(out.earlier_records);
    return out;
}

HostsNo hosts_no(const State& state, const Id32& space) {
    return hosts_no_in(state, succeeded_chain(state, space));
}

}  // namespace velkaron_space::account

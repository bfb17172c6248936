// The places of the folder view: the shared folders and their names, and
// paths resolved to a space and a node.

#include <algorithm>
#include <tuple>

#include "interface/reference.hpp"
#include "space/group.hpp"
#include "space/numbers.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

namespace files = velkaron_space::files;
using velkaron_space::account::ContactRecord;

namespace onefolder_places {

// The name a group's folder is shown under before it is made unique.
std::string group_base(std::string_view stored) {
    // Blank names are caught here, since folder_name would turn them into "_" instead of "Group".
    const auto trimmed = trim(stored);
    return trimmed.empty() ? std::string("Group") : folder_name(trimmed);
}

Error not_in_files(std::string_view path) { return Error(std::string(path) + " is not in your files"); }

}  // namespace onefolder_places

using namespace onefolder_places;

// A group has no contact behind it, so who_id gives nothing for one, and neither does who, which
// is the hex form of this same id.
std::optional<std::array<std::uint8_t, 8>> Shown::who_id() const {
    const auto* c = whose.contact();
    if (!c) return std::nullopt;
    return velkaron_interface::short_id(c->identity);
}

std::optional<std::string> Shown::who() const {
    const auto id = who_id();
    if (!id) return std::nullopt;
    return velkaron_interface::hex(*id);
}

// Tells a fetcher whose content this is: the contact's identity for a contact's folder, the space
// id for a group's folder, and Own for a place that is not shared.
Source Source::of(const Place& place) {
    if (const auto* s = place.shared()) {
        if (const auto* c = s->whose.contact()) return Source{Contact{c->identity}};
        return Source{Group{s->space}};
    }
    return Source{Own{}};
}

// Builds the list of shared folders from contacts and groups, giving each a category and a name
// that is unique within it. The list is rebuilt on each call and paths are matched against it, so
// equal data must give equal names; that is why the entries are sorted before repeats are
// numbered.
std::vector<Shown> relationships(Hub& hub) {
    struct Group {
        std::string name;
        Id32 space{};
        // The last id met on the chain of successors. It orders groups with equal base names and
        // is not the space the folder opens.
        Id32 reached{};
        std::string base;
    };
    std::vector<ContactRecord> contacts;
    std::vector<Group> groups;
    {
        auto core = hub.core();
        for (auto& c : core->contacts()) {
            // Refused contacts and markers get no folder, and so no path leads to them.
            if (!c.refused && !c.marker) contacts.push_back(std::move(c));
        }
        if (core->identity) {
            const Id32 own = core->identity->log.id();
            for (const auto& [id, holder] : core->holders) {
                if (!holder.space) continue;
                const auto& space = *holder.space;
                if (!space.kind().is(velkaron_space::numbers::space_kind::GROUP)) continue;
                // The own identity must hold a role in the group and not have left it, or the
                // group is not listed.
                if (space.has_left(own) || !space.role_of(own)) continue;
                // An id that current maps to a different one is passed over, and so is a group
                // with succession news waiting. The folder is missing from the view for as long as
                // that lasts, and share then finds no folder for it.
                if (!core->is_joined(id) || core->current(id) != id) continue;
                const auto news = core->succession_news(id);
                if (news.message || !news.ids.empty()) continue;
                Id32 reached = id;
                const core::Holder* at = &holder;
                // Follows the successors to the end of what is held here. With A leading to B and
                // B to C, where C is not held, reached becomes C and the walk stops there. The
                // limit of 64 steps ends the loop even if the successors form a ring.
                for (int step = 0; step < 64; ++step) {
                    const auto next = at->space->successor();
                    if (!next) break;
                    reached = *next;
                    const auto found = core->holders.find(*next);
                    if (found == core->holders.end() || !found->second.space) break;
                    at = &found->second;
                }
                auto name = velkaron_space::group::name(space);
                auto base = group_base(name);
                groups.push_back({std::move(name), id, reached, std::move(base)});
            }
        }
    }
    // The contacts stay where they are and these keys are sorted instead; the last element is the
    // index back into contacts.
    std::vector<std::tuple<std::string, std::string, std::size_t>> keys;
    keys.reserve(contacts.size());
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        keys.emplace_back(folder_name(contacts[i].category), folder_name(contacts[i].display_name), i);
    }
    // Identity settles equal names, so two contacts both shown as Bob keep the same order, and
    // with it the same number, whatever order core lists them in.
    std::ranges::sort(keys, [&](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), contacts[std::get<2>(a)].identity) <
               std::tie(std::get<0>(b), std::get<1>(b), contacts[std::get<2>(b)].identity);
    });
    std::ranges::stable_sort(groups, [](const Group& a, const Group& b) {
        return std::tie(a.base, a.reached) < std::tie(b.base, b.reached);
    });

    // Holds the category names in use, so the new name for a contact category called "Groups"
    // cannot land on one of them.
    std::unordered_set<std::string> taken;
    for (const auto& k : keys) taken.insert(std::get<0>(k));
    taken.insert("Groups");
    std::optional<std::string> moved_groups;
    std::unordered_set<std::string> pairs;
    // Names need to differ only inside one category: A/Bob and B/Bob can both exist, while a
    // second Bob in A becomes "Bob (2)" and a third "Bob (3)". The bases contain no slash, so the
    // joined text stands for exactly one pair.
    const auto unique = [&](const std::string& category, const std::string& base) {
        std::string name = base;
        for (std::uint64_t n = 2; pairs.contains(category + '/' + name); ++n) {
            name = base + " (" + std::to_string(n) + ")";
        }
        pairs.insert(category + '/' + name);
        return name;
    };
    std::vector<Shown> out;
    out.reserve(keys.size() + groups.size());
    for (auto& [category, base, index] : keys) {
        // Contacts filed under "Groups" would mix with the real groups, so their category is shown
        // as "Groups (2)", or "Groups (3)" if a contact category already has that name. The name
        // is chosen once and kept, so these contacts stay together.
        if (category == "Groups") {
            if (!moved_groups) moved_groups = numbered("Groups", taken);
            category = *moved_groups;
        }
        Shown s;
        s.name = unique(category, base);
        s.category = category;
        // The relationship is read before the next line moves the record out of contacts.
        s.space = contacts[index].relationship;
        s.whose.v = std::move(contacts[index]);
        out.push_back(std::move(s));
    }
    // Groups come after the contacts. Their category is "Groups" itself, which no contact still
    // uses at this point.
    for (auto& g : groups) {
        Shown s;
        s.category = "Groups";
        s.name = unique(s.category, g.base);
        s.space = g.space;
        s.whose.v = Whose::Group{std::move(g.name)};
        out.push_back(std::move(s));
    }
    return out;
}

// The result is sorted and free of repeats; resolve depends on the order for its binary search.
std::vector<std::string> categories(const std::vector<Shown>& shown) {
    std::vector<std::string> out;
    for (const auto& s : shown) out.push_back(s.category);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// An entry of your own files with the name of a category could not be reached, as resolve tries
// categories first. It is therefore shown under a numbered name: "Friends" becomes "Friends (2)".
// The stored name stays the same, and callers go on with the id of the entry.
std::vector<std::pair<std::string, files::DirEntry>> root_entries(const files::Files& view,
                                                                  const std::vector<std::string>& categories) {
    auto listed = view.list(velkaron_space::state::ROOT);
    std::unordered_set<std::string> taken(categories.begin(), categories.end());
    // With the listed names in taken as well, a real entry called "Friends (2)" pushes the renamed
    // one to "Friends (3)".
    for (const auto& e : listed) taken.insert(e.name);
    std::vector<std::pair<std::string, files::DirEntry>> out;
    out.reserve(listed.size());
    for (auto& e : listed) {
        std::string shown = e.name;
        if (std::ranges::find(categories, e.name) != categories.end()) {
            shown = numbered(e.name, taken);
            taken.insert(shown);
        }
        out.emplace_back(std::move(shown), std::move(e));
    }
    return out;
}

// Follows exact names down from start. An empty list of components returns start itself, taken as
// a folder without a conflict value.
std::optional<Reached> walk(const files::Files& view, const NodeId& start, std::span<const std::string> components) {
    Reached current{start, std::nullopt, kind::FOLDER};
    for (const auto& c : components) {
        // Files, links and entries that stand for one conflicting version have nothing below them,
        // so a path that goes on past one is not found.
        if (current.kind != kind::FOLDER || current.value) return std::nullopt;
        const auto listed = view.list(current.node);
        const auto found = std::ranges::find_if(listed, [&](const files::DirEntry& e) { return e.name == c; });
        if (found == listed.end()) return std::nullopt;
        current = Reached{found->id, found->conflict, found->kind};
    }
    return current;
}

files::Files view_of(const core::Core& core, const core::Holder& holder) {
    auto names = core.device_names();
    // The table of names moves into the callback, so the view can look up devices after this
    // function has returned. A device without a name is shown by its short key.
    return files::Files::with_device_names(*holder.space, [names = std::move(names)](const Id32& device) {
        const auto found = names.find(device);
        return found != names.end() ? found->second : velkaron_space::account::short_key(device);
    });
}

// The pointer leads into core.holders, so it may be used only while the caller keeps core. A
// holder whose space is not loaded counts as missing.
Result<const core::Holder*> open(const core::Core& core, const Id32& space) {
    const auto found = core.holders.find(space);
    if (found == core.holders.end() || !found->second.space) return std::unexpected(Error("that space is not here yet"));
    return &found->second;
}

// The first component picks the side. "Friends/Bob/a.txt" finds the category Friends, then the
// shared folder Bob, and walks a.txt from the root of its space. If no category has that name, the
// path is looked up in your own files.
Result<At> resolve(Hub& hub, std::string_view path) {
    const auto components = parts(path);
    // relationships takes core for itself, so it is called before core is taken here.
    const auto shown = relationships(hub);
    const auto cats = categories(shown);
    auto core = hub.core();
    // Even a path into a shared folder fails until the space of your own files is known.
    const auto files_id = core->files_id();
    if (!files_id) return std::unexpected(Error("your files are not here yet"));
    if (components.empty()) return At{Place{Place::Mine{}}, *files_id, {}, std::nullopt, kind::FOLDER};
    if (std::ranges::binary_search(cats, components[0])) {
        // A category comes back with a default space and node that name nothing, so callers must
        // test place.category() before they use either.
        if (components.size() == 1) return At{Place{Place::Category{components[0]}}, {}, {}, std::nullopt, kind::FOLDER};
        const auto s = std::ranges::find_if(
            shown, [&](const Shown& x) { return x.category == components[0] && x.name == components[1]; });
        if (s == shown.end()) return std::unexpected(not_in_files(path));
        auto holder = open(*core, s->space);
        if (!holder) return std::unexpected(holder.error());
        const auto view = view_of(*core, **holder);
        const auto reached =
            walk(view, velkaron_space::state::ROOT, std::span(components).subspan(2));
        if (!reached) return std::unexpected(not_in_files(path));
        return At{Place{Place::Shared{*s}}, s->space, reached->node, reached->value, reached->kind};
    }
    auto holder = open(*core, *files_id);
    if (!holder) return std::unexpected(holder.error());
    const auto view = view_of(*core, **holder);
    const auto roots = root_entries(view, cats);
    // The top entry is matched by its shown name, which may be a numbered one; walk, which
    // compares stored names, can take over only below it.
    const auto top = std::ranges::find_if(roots, [&](const auto& e) { return e.first == components[0]; });
    if (top == roots.end()) return std::unexpected(not_in_files(path));
    const auto& entry = top->second;
    if (components.size() == 1) return At{Place{Place::Mine{}}, *files_id, entry.id, entry.conflict, entry.kind};
    if (entry.kind != kind::FOLDER || entry.conflict) return std::unexpected(not_in_files(path));
    const auto reached = walk(view, entry.id, std::span(components).subspan(1));
    if (!reached) return std::unexpected(not_in_files(path));
    return At{Place{Place::Mine{}}, *files_id, reached->node, reached->value, reached->kind};
}

// Resolves a path that must be a place to write into. A category also carries kind FOLDER, so it
// is refused by its place before is_folder is asked.
Result<At> folder(Hub& hub, std::string_view path) {
    auto at = resolve(hub, path);
    if (!at) return at;
    if (const auto* c = at->place.category()) {
        return std::unexpected(Error(c->text + " lists shared folders: put files in one of them"));
    }
    if (!at->is_folder()) return std::unexpected(Error(std::string(path) + " is not a folder"));
    return at;
}

Result<void> not_a_category(Hub& hub, const At& parent, std::string_view name) {
    // Categories are shown at the top of your own files and nowhere else, so the same name is free
    // in a subfolder or a shared space.
    if (!parent.place.mine() || !parent.is_root()) return {};
    const auto cats = categories(relationships(hub));
    if (std::ranges::find(cats, name) != cats.end()) {
        return std::unexpected(Error(std::string(name) + " is where shared folders are listed; choose another name"));
    }
    return {};
}

Result<Kinds> kinds(Hub& hub, const Id32& space) {
    auto core = hub.core();
    auto holder = open(*core, space);
    if (!holder) return std::unexpected(holder.error());
    return Kinds::of_space((*holder)->space->kind());
}

// The convergence secret comes from the key of the space's current epoch. It fails when there is
// no epoch yet or the keyring lacks that key. The result is handed back by value, so callers can
// store blobs after core is released.
Result<velkaron_blob::convergent::ConvergenceSecret> secret(Hub& hub, const Id32& space) {
    auto core = hub.core();
    auto holder = open(*core, space);
    if (!holder) return std::unexpected(holder.error());
    const auto& s = *(*holder)->space;
    if (s.epoch()) {
        if (const auto* key = s.keyring().get(s.epoch()->epoch)) {
            return velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(key->bytes());
        }
    }
    return std::unexpected(Error("that space has no key yet"));
}

// Climbs from node through its parents until it meets ancestor. A node is within itself; a space
// that is not open or a node that is not known gives false.
bool within(Hub& hub, const Id32& space, const NodeId& ancestor, const NodeId& node) {
    auto core = hub.core();
    auto holder = open(*core, space);
    if (!holder) return false;
    const auto& state = (*holder)->space->state();
    NodeId at = node;
    // The limit ends the climb even if the parents form a ring.
    for (int step = 0; step < 4096; ++step) {
        // This test comes before the one for ROOT, so that ROOT as the ancestor matches too.
        if (at == ancestor) return true;
        if (at == velkaron_space::state::ROOT) return false;
        const auto* n = state.node(at);
        if (!n) return false;
        at = n->parent;
    }
    return false;
}

std::string dst_path_hint(const Shown* shown) { return shown ? shown->path() : std::string(); }

}  // namespace velkarond::onefolder

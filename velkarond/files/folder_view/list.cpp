// The listing of one place of the folder view.

#include <algorithm>

#include "interface/reference.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

namespace files = velkaron_space::files;
namespace table = velkaron_interface::table;

namespace onefolder_list {

// The current value of an entry: the one its conflict copy names, else the last.
const files::Version* current_of(const std::vector<files::Version>& values, const std::optional<Id32>& conflict) {
    if (values.empty()) return nullptr;
    // With values A then B and no conflict, B is current; a conflict naming A gives A.
    if (!conflict) return &values.back();
    const auto found = std::ranges::find_if(values, [&](const files::Version& v) { return v.entry == *conflict; });
    // A conflict entry that is not among the values gives null, not the last value. The pointer
    // refers into `values`, which must outlive it.
    return found == values.end() ? nullptr : &*found;
}

// A contact is identified by its short id and a group by its space id, so one of `who` and `group`
// is set for a shared place.
table::Place place_record(const Place& place) {
    table::Place p;
    if (const auto* c = place.category()) {
        p.kind = "category";
        p.name = c->text;
    } else if (const auto* s = place.shared()) {
        p.kind = "shared";
        if (const auto* contact = s->whose.contact()) {
            p.name = contact->display_name;
            p.who = s->who_id();
        } else {
            // The variant holds either a contact or a group, so group() cannot be null here.
            p.name = s->whose.group()->name;
            p.group = s->space;
        }
    } else {
        p.kind = "mine";
    }
    return p;
}

}  // namespace onefolder_list

using namespace onefolder_list;

Result<Listing> list(Hub& hub, std::string_view path) {
    auto at = resolve(hub, path);
    if (!at) return std::unexpected(at.error());
    const auto shown = relationships(hub);
    Listing out;
    out.path = std::string(path);
    out.place = place_record(at->place);
    if (const auto* c = at->place.category()) {
        for (const auto& s : shown) {
            // A category is only a grouping of shared folders, so its listing is built from the
            // relationships and opens no space.
            if (s.category != c->text) continue;
            table::File f;
            f.name = s.name;
            f.folder = true;
            if (s.whose.contact()) {
                f.who = s.who_id();
            } else {
                f.group = s.space;
            }
            out.files.push_back(std::move(f));
        }
    } else {
        if (!at->is_folder()) return std::unexpected(Error(std::string(path) + " is not a folder"));
        const auto cats = categories(shown);
        auto core = hub.core();
        // Stays empty without an identity; then every author counts as someone else and nothing is
        // marked as mine.
        std::optional<Id32> own;
        if (core->identity) own = core->identity->log.id();
        auto holder = open(*core, at->space);
        if (!holder) return std::unexpected(holder.error());
        const auto contacts = core->contacts();
        const auto view = view_of(*core, **holder);
        std::vector<std::pair<std::string, files::DirEntry>> entries;
        // Only the top of the own files shows the categories as folders. root_entries gets the
        // same category list, to work out the shown names of the own entries.
        if (at->place.mine() && at->is_root()) {
            for (const auto& c : cats) {
                table::File f;
                f.name = c;
                f.folder = true;
                f.category = true;
                out.files.push_back(std::move(f));
            }
            entries = root_entries(view, cats);
        } else {
            for (auto& e : view.list(at->node)) {
                // Copied first, because the entry itself is moved in the next call.
                std::string name = e.name;
                entries.emplace_back(std::move(name), std::move(e));
            }
        }
        const bool shared = at->place.shared() != nullptr;
        for (auto& [name, e] : entries) {
            table::File f;
            f.name = std::move(name);
            f.folder = e.kind == kind::FOLDER;
            const auto values = view.content(e.id);
            f.versions = values.size();
            const auto* current = current_of(values, e.conflict);
            if (current && current->content) f.size = current->content->size();
            if (current) f.time = current->time;
            // The first value tells who added the entry, while size, time and `mine` follow the
            // current one. If a contact added a file and the user changed it last, it shows the
            // contact here and is still `mine` in a shared folder.
            if (!values.empty() && (!own || values.front().author != *own)) {
                const auto& author = values.front().author;
                const auto contact = std::ranges::find_if(
                    contacts, [&](const velkaron_space::account::ContactRecord& r) { return r.identity == author; });
                // An author who is not among the contacts is shown by a short form of the key.
                f.added_by = contact != contacts.end() ? contact->display_name
                                                       : velkaron_space::account::short_key(author);
            }
            if (shared) f.mine = current && own && current->author == *own;
            out.files.push_back(std::move(f));
        }
    }
    // Folders first, then the rest, each by the lower-case name; ties keep their order.
    std::vector<std::pair<std::pair<bool, std::string>, std::size_t>> keys;
    keys.reserve(out.files.size());
    for (std::size_t i = 0; i < out.files.size(); ++i) {
        // False sorts before true, so the negated flag puts folders first: folder "Zoo" precedes
        // file "apple". The index is compared last, which keeps "Notes" and "notes" in their
        // earlier order although the sort itself is not stable.
        keys.push_back({{!out.files[i].folder, lower(out.files[i].name)}, i});
    }
    std::ranges::sort(keys);
    std::vector<table::File> sorted;
    sorted.reserve(keys.size());
    // Each index occurs once in the keys, so no record is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(out.files[k.second]));
    out.files = std::move(sorted);
    return out;
}

}  // namespace velkarond::onefolder

// The changes of the folder view: folders made, items removed, one local
// file written, a local tree put in, shared folders renamed, and writes
// that give back the nodes they created.

#include <algorithm>

#include "encoding/text_unicode.hpp"
#include "interface/reference.hpp"
#include "velkarond/contacts/settings.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

// Called by `write`, if set, once the file's objects are stored and before the entry naming them
// is written. It runs on the blocking pool with the naming hold in place, so it must not take a
// hold of its own or start a pass and wait for it.
std::function<void()> written_unnamed;

namespace files = velkaron_space::files;
using velkaron_space::entry::SpaceOp;

namespace onefolder_changes {

// Drops the entry ids for callers that need only success or the error.
Result<void> written(Result<std::vector<Id32>> ids) {
    if (!ids) return std::unexpected(ids.error());
    return {};
}

// The local tree as items, each file encoded; depth first in the order read.
Result<Item> items_of(const LocalItem& top, const velkaron_blob::convergent::ConvergenceSecret& secret,
                      velkaron_blob::store::ObjectStore& store) {
    Item out;
    // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. The
    // `Item` pointers stay valid because each `children` vector gets its final size before
    // pointers into it are pushed, and is not resized again.
    std::vector<std::pair<const LocalItem*, Item*>> stack{{&top, &out}};
    while (!stack.empty()) {
        const auto [local, item] = stack.back();
        stack.pop_back();
        item->name = local->name;
        switch (local->type) {
            case LocalItem::Type::Link:
                item->type = Item::Type::Link;
                item->target = local->target;
                break;
            case LocalItem::Type::File: {
                item->type = Item::Type::File;
                // The first file that fails ends the whole conversion. Objects stored for earlier
                // files then have no entry naming them.
                auto content = encode_file(local->path, secret, store);
                if (!content) return std::unexpected(content.error());
                item->content = std::move(*content);
                item->mode = local->mode;
                item->mtime = local->mtime;
                break;
            }
            case LocalItem::Type::Folder:
                item->type = Item::Type::Folder;
                item->children.resize(local->children.size());
                // Pushed last to first because the stack pops the newest: children a, b, c go in
                // as c, b, a, and a is handled first, with all it contains, before b.
                for (std::size_t i = local->children.size(); i-- > 0;) {
                    stack.emplace_back(&local->children[i], &item->children[i]);
                }
                break;
        }
    }
    return out;
}

// The last component of a local path as text; none for a root or "..".
std::optional<std::string> local_name(std::string_view local) {
    std::vector<std::string> kept;
    for (auto& c : parts(local)) {
        // Dropping "." makes the components "docs" and "." give "docs". A ".." cannot be resolved
        // from the text alone, so as the last component it gives no name.
        if (c != ".") kept.push_back(std::move(c));
    }
    if (kept.empty() || kept.back() == "..") return std::nullopt;
    const auto& last = kept.back();
    return velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
}

}  // namespace onefolder_changes

using namespace onefolder_changes;

Result<std::string> mkdir(Hub& hub, std::string_view path) {
    auto split = split_last(path);
    if (!split) return std::unexpected(split.error());
    auto parent = folder(hub, split->first);
    if (!parent) return std::unexpected(parent.error());
    // Tested before the write, as is done in `put` and when `write` makes a new file.
    if (auto ok = not_a_category(hub, *parent, split->second); !ok) return std::unexpected(ok.error());
    auto k = kinds(hub, parent->space);
    if (!k) return std::unexpected(k.error());
    if (auto w = written(hub.write_and_push(parent->space, {k->create_folder(parent->node, split->second)})); !w) {
        return std::unexpected(w.error());
    }
    return std::string(path);
}

// Which op is written depends on what the path resolves to. A root or category is refused, one of
// several concurrent values is settled by a new content set, and anything else is deleted as a
// node.
Result<std::string> remove(Hub& hub, std::string_view path) {
    auto at = resolve(hub, path);
    if (!at) return std::unexpected(at.error());
    const std::string p(path);
    if (at->place.category() || (at->place.mine() && at->is_root())) {
        return std::unexpected(Error(p + " cannot be removed"));
    }
    if (const auto* s = at->place.shared(); s && at->is_root()) {
        if (s->whose.contact()) return std::unexpected(Error(p + " is what you share with them, and goes only if you refuse them"));
        return std::unexpected(Error(p + " is the group's, and goes only if you leave it"));
    }
    std::optional<SpaceOp> op;
    // The node itself stays here. The last of its listed values is written again as its only
    // content, so the concurrent copies go and the file remains. If that value has no content
    // there is nothing to write, and the call fails without a change.
    if (at->value) {
        auto core = hub.core();
        auto holder = open(*core, at->space);
        if (!holder) return std::unexpected(holder.error());
        const auto values = view_of(*core, **holder).content(at->node);
        if (values.empty() || !values.back().content) return std::unexpected(Error(p + " has no version to keep"));
        // A new set supersedes every concurrent value.
        op = files::set_content(at->node, *values.back().content);
    } else {
        op = SpaceOp::delete_(at->node);
    }
    if (auto w = written(hub.write_and_push(at->space, {std::move(*op)})); !w) return std::unexpected(w.error());
    return p;
}

// Replaces the content of a file of that name or creates one. The secret and the open store are
// checked before encoding starts, and the entry is written only after all of the file's objects
// are stored.
asio::awaitable<Result<std::string>> write(std::shared_ptr<Hub> hub, std::string local, std::string path) {
    auto split = split_last(path);
    if (!split) co_return std::unexpected(split.error());
    auto parent = folder(*hub, split->first);
    if (!parent) co_return std::unexpected(parent.error());
    std::optional<files::DirEntry> found;
    {
        auto core = hub->core();
        auto holder = open(*core, parent->space);
        if (!holder) co_return std::unexpected(holder.error());
        for (auto& e : view_of(*core, **holder).list(parent->node)) {
            // A conflict entry is passed over, so that the new content goes to the node that owns
            // the plain name.
            if (e.name == split->second && !e.conflict) {
                found = std::move(e);
                break;
            }
        }
    }
    auto sec = secret(*hub, parent->space);
    if (!sec) co_return std::unexpected(sec.error());
    if (!hub->net || !hub->net->objects) co_return std::unexpected(Error("the object store is not open"));
    auto store = hub->net->objects;
    // Held from the first stored object until the entry naming it is written.
    auto naming = std::make_shared<cleanup::Naming>();
    // Marked mutable because it clears its own copy of the secret, which happens whether or not
    // the encoding succeeded. The hold is taken here, since it may block, but is shared with the
    // coroutine, which keeps it until the entry is written.
    auto encoding = [local, s = std::move(*sec), store, naming]() mutable {
        *naming = cleanup::naming();
        auto c = encode_file(local, s, *store);
        s.clear();
        if (c && written_unnamed) written_unnamed();
        return c;
    };
    auto content = co_await blocking(*hub, std::move(encoding));
    if (!content) co_return std::unexpected(content.error());
    std::vector<SpaceOp> ops;
    const auto now = core::now_ms();
    if (found) {
        if (found->kind != kind::FILE) co_return std::unexpected(Error(path + " is a folder"));
        // Keeping the node's id makes this a further version of the same file, so its history
        // continues. Content and time go into one write.
        ops.push_back(files::set_content(found->id, *content));
        // The time of writing is recorded, not that of the local file; `put` carries over the
        // local one.
        ops.push_back(files::set_mtime(found->id, now));
    } else {
        if (auto ok = not_a_category(*hub, *parent, split->second); !ok) co_return std::unexpected(ok.error());
        auto k = kinds(*hub, parent->space);
        if (!k) co_return std::unexpected(k.error());
        ops.push_back(k->create_file(parent->node, split->second, *content, 420, now));
    }
    if (auto w = written(hub->write_and_push(parent->space, std::move(ops))); !w) co_return std::unexpected(w.error());
    co_return path;
}

asio::awaitable<Result<std::string>> put(std::shared_ptr<Hub> hub, std::string local, std::string to) {
    const auto name = local_name(local);
    if (!name) co_return std::unexpected(Error(local + " has no name"));
    auto dest = folder(*hub, to);
    if (!dest) co_return std::unexpected(dest.error());
    if (auto ok = not_a_category(*hub, *dest, *name); !ok) co_return std::unexpected(ok.error());
    auto sec = secret(*hub, dest->space);
    if (!sec) co_return std::unexpected(sec.error());
    if (!hub->net || !hub->net->objects) co_return std::unexpected(Error("the object store is not open"));
    // Reading, encoding and writing the tree share one job on the blocking pool. The naming hold
    // can therefore be a plain local here, released when the lambda returns, after `write_tree`.
    // The secret and target ids are captured by value because the job runs apart from this frame.
    auto putting = [hub, local, name = *name, s = std::move(*sec), space = dest->space,
                    node = dest->node]() mutable -> Result<void> {
        // Held until the entries naming the stored objects are written.
        const auto naming = cleanup::naming();
        auto tree = read_local(local, name);
        if (!tree) return std::unexpected(tree.error());
        auto items = items_of(*tree, s, *hub->net->objects);
        s.clear();
        if (!items) return std::unexpected(items.error());
        std::vector<Item> top;
        // `write_tree` takes a list of items, so the tree goes in as a list of one, with the local
        // name on top.
        top.push_back(std::move(*items));
        return write_tree(hub, space, node, std::move(top));
    };
    auto done = co_await blocking(*hub, std::move(putting));
    if (!done) co_return std::unexpected(done.error());
    co_return dst_path_hint(dest->place.shared()) + "/" + *name;
}

// Handles a rename and a move between categories, as both arrive as one new category and name. A
// group's folder can change only its name and must stay in Groups; a contact's folder can change
// either but cannot enter Groups.
Result<void> rename_shared(Hub& hub, const Shown& source, std::string_view category, std::string_view name) {
    if (category == "Groups") {
        if (source.whose.group()) {
            if (name == source.name) return {};
            auto renamed = groups::rename(hub, source.space, name);
            if (renamed.outcome != groups::Renamed::Outcome::Done) return std::unexpected(*renamed.error);
            return {};
        }
        if (source.category != "Groups") {
            return std::unexpected(Error("Groups holds your groups' folders; a contact's goes in another"));
        }
    }
    if (source.whose.group()) return std::unexpected(Error(source.name + " is a group's folder, and stays in Groups"));
    const auto who = source.who();
    if (!who) return std::unexpected(Error(source.name + " is no contact's folder"));
    const velkaron_interface::Ref contact(velkaron_interface::Ref::Hex{*who});
    // A failed rename returns before the category is touched. The contact is addressed by its
    // identity, so the second step still finds it under the new name.
    if (name != source.name) {
        if (auto renamed = contacts::rename(hub, contact, name); !renamed) return std::unexpected(renamed.error());
    }
    if (category != source.category) {
        // Joining a category shown already keeps that category's stored
        // spelling, so the contacts in it stay one folder.
        std::string stored(category);
        // The comparison uses the category as shown, while the text copied is the one stored with
        // the contact. With no match the given text is stored as it is, which starts a new
        // category.
        for (const auto& s : relationships(hub)) {
            const auto* c = s.whose.contact();
            if (c && s.category == category) {
                stored = c->category;
                break;
            }
        }
        if (auto set = contacts::set_category(hub, contact, stored); !set) return std::unexpected(set.error());
    }
    return {};
}

// Works out the ids of created nodes from the entry each op landed in and its index there. Batches
// of 3 and 2 ops with entries A and B give A0, A1, A2, B0, B1. Each op yields an id, also one that
// creates nothing, so callers can go by position but should use only the ids of creates.
Result<std::vector<NodeId>> write_creating(Hub& hub, const Id32& space, std::vector<SpaceOp> ops) {
    std::vector<std::size_t> lengths;
    // Must run before `ops` is moved into the write, which is expected to split it the same way,
    // one entry per batch.
    for (const auto& batch : core::split_ops(ops)) lengths.push_back(batch.size());
    auto ids = hub.write_and_push(space, std::move(ops));
    if (!ids) return std::unexpected(ids.error());
    // With another number of entries the indexes would point at the wrong nodes, so no ids are
    // returned. The ops have been written by then, and a caller must not take this error to mean
    // that nothing changed.
    if (ids->size() != lengths.size()) return std::unexpected(Error("the write was split unexpectedly"));
    std::vector<NodeId> out;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        for (std::size_t i = 0; i < lengths[k]; ++i) out.push_back(files::created_node((*ids)[k], i));
    }
    return out;
}

}  // namespace velkarond::onefolder

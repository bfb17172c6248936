// Trees of the folder view read as items and written into a space level
// by level, and copies made of them.

#include "velkarond/files/committing.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

namespace files = velkaron_space::files;
using velkaron_space::entry::SpaceOp;

namespace onefolder_trees {

// The item of a file or a link; none for anything else or a file without
// a usable value.
std::optional<Item> leaf(const files::Files& view, const files::Stat& stat, const NodeId& node,
                         const std::optional<Id32>& value, std::string name) {
    // Links need no stored value, and one without a target becomes an item with empty text. Files
    // go on to the choice of a version below.
    Item item;
    item.name = std::move(name);
    if (stat.kind == kind::LINK) {
        item.type = Item::Type::Link;
        item.target = stat.target.value_or(std::string());
        return item;
    }
    if (stat.kind != kind::FILE) return std::nullopt;
    const auto values = view.content(node);
    const files::Version* chosen = nullptr;
    // Given a value, the version must match it and have content. Otherwise the last version is
    // taken, and if that one has no content the file gives no item; an older version is not used
    // in its place.
    if (value) {
        for (const auto& v : values) {
            if (v.entry == *value && v.content) chosen = &v;
        }
    } else if (!values.empty()) {
        chosen = &values.back();
    }
    if (!chosen || !chosen->content) return std::nullopt;
    item.type = Item::Type::File;
    item.content = *chosen->content;
    item.mode = static_cast<std::uint32_t>(stat.mode.value_or(420));
    item.mtime = stat.mtime;
    return item;
}

}  // namespace onefolder_trees

using namespace onefolder_trees;

// Reads a file, a link or a whole folder into items that no longer depend on the view. The root is
// not looked up with stat but taken as a folder, which lets a whole shared folder be copied.
// Children that cannot be read are left out, while a start node that cannot be read gives no item.
std::optional<Item> read_tree(const files::Files& view, const NodeId& node, const std::optional<Id32>& value,
                              std::string name) {
    const bool root = node == velkaron_space::state::ROOT;
    std::optional<files::Stat> stat;
    if (!root) {
        stat = view.stat(node);
        if (!stat) return std::nullopt;
        if (stat->kind != kind::FOLDER) return leaf(view, *stat, node, value, std::move(name));
    }
    Item top;
    top.type = Item::Type::Folder;
    top.name = std::move(name);
    // Folders are read with a stack of their own, so depth costs no thread stack.
    std::vector<std::pair<NodeId, Item*>> stack{{node, &top}};
    while (!stack.empty()) {
        const auto [at, item] = stack.back();
        stack.pop_back();
        // Subfolders are remembered by index, because children is still growing: a push_back may
        // move its elements, and a pointer taken here would then dangle.
        std::vector<std::pair<NodeId, std::size_t>> folders;
        for (const auto& e : view.list(at)) {
            const auto s = view.stat(e.id);
            if (!s) continue;
            // A folder entry with a conflict value goes to leaf instead, which has no item for
            // folders, so it is left out.
            if (s->kind == kind::FOLDER && !e.conflict) {
                Item child;
                child.type = Item::Type::Folder;
                child.name = e.name;
                folders.emplace_back(e.id, item->children.size());
                item->children.push_back(std::move(child));
            } else if (auto child = leaf(view, *s, e.id, e.conflict, e.name)) {
                item->children.push_back(std::move(*child));
            }
        }
        // The list of children is complete now, so pointers into it stay valid; later rounds add
        // only to the children of those items. Pushing in reverse makes the first subfolder the
        // next to be read.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            stack.emplace_back(it->first, &item->children[it->second]);
        }
    }
    return top;
}

Result<void> write_tree(const std::shared_ptr<Hub>& hub, const Id32& space, const NodeId& parent,
                        std::vector<Item> items, const Copying* copying) {
    auto k = kinds(*hub, space);
    if (!k) return std::unexpected(k.error());
    std::vector<std::pair<NodeId, std::vector<Item>>> level;
    level.emplace_back(parent, std::move(items));
    while (!level.empty()) {
        std::vector<SpaceOp> ops;
        std::vector<std::pair<std::size_t, std::vector<Item>>> folders;
        for (auto& [under, list] : level) {
            for (auto& item : list) {
                switch (item.type) {
                    case Item::Type::Folder:
                        ops.push_back(k->create_folder(under, item.name));
                        // Remembers the position of the op just added; after the write, the id at
                        // that position is the new folder's.
                        folders.emplace_back(ops.size() - 1, std::move(item.children));
                        break;
                    case Item::Type::File: {
                        // A file item must carry content, which leaf ensures for the items it
                        // makes.
                        Content content = std::move(*item.content);
                        // Content that crosses into another space is stored again under that
                        // space's secret, before the op that refers to it is written. Inside one
                        // space, or without copying, it is used as it stands.
                        if (copying && !copying->same_space) {
                            auto moved = transfer(hub, content, copying->whose, *copying->secret, false);
                            if (!moved) return std::unexpected(moved.error());
                            content = std::move(*moved);
                        }
                        ops.push_back(k->create_file(under, item.name, content, item.mode, item.mtime));
                        break;
                    }
                    case Item::Type::Link:
                        ops.push_back(k->create_link(under, item.name, item.target));
                        break;
                }
            }
        }
        // Reached with no ops when the folders of the level above were all empty, which ends the
        // loop.
        if (ops.empty()) break;
        auto ids = write_creating(*hub, space, std::move(ops));
        if (!ids) return std::unexpected(ids.error());
        level.clear();
        for (auto& [index, children] : folders) level.emplace_back((*ids)[index], std::move(children));
    }
    return {};
}

// Reads the source completely while core is held, then stores and writes in a blocking task. The
// source, destination and name are taken by value, since this coroutine may go on after the
// caller's expressions are gone.
asio::awaitable<Result<void>> copy_into(std::shared_ptr<Hub> hub, At source, std::string name, At destination,
                                        std::shared_ptr<cleanup::Naming> held) {
    std::optional<Item> item;
    {
        auto core = hub->core();
        auto holder = open(*core, source.space);
        if (!holder) co_return std::unexpected(holder.error());
        item = read_tree(view_of(*core, **holder), source.node, source.value, std::move(name));
    }
    if (!item) co_return std::unexpected(Error("there is nothing to copy there"));
    auto sec = secret(*hub, destination.space);
    if (!sec) co_return std::unexpected(sec.error());
    const bool same = source.space == destination.space;
    auto whose = Source::of(source.place);
    // The task takes over the tree and the secret, and it is mutable because it moves the one and
    // clears the other.
    auto writing = [hub, item = std::move(*item), s = std::move(*sec), whose, same, space = destination.space,
                    node = destination.node, held = std::move(held)]() mutable {
        // Held until the entries naming the copied objects are written: the
        // caller's hold where it has one (it then outlives the copy).
        cleanup::Naming own;
        // Without a naming from the caller, own holds the objects and lets go when the task ends.
        // A caller's empty naming is filled here, so its hold continues after the copy, as share
        // needs.
        if (!held) {
            own = cleanup::naming();
        } else if (!held->holds()) {
            *held = cleanup::naming();
        }
        const Copying copying{&s, whose, same};
        std::vector<Item> items;
        items.push_back(std::move(item));
        auto done = write_tree(hub, space, node, std::move(items), &copying);
        // Copying points at s, so the secret is cleared only after write_tree has returned.
        // Keeping the result in done means this happens on failure as well.
        s.clear();
        return done;
    };
    co_return co_await blocking(*hub, std::move(writing));
}

}  // namespace velkarond::onefolder

// Moving and copying within the folder view: a move inside one space is one
// move operation, across spaces a copy then a delete of the source.

#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::onefolder {

using velkaron_space::entry::SpaceOp;

// Both paths are resolved before anything is written. The parent then decides the way: a category
// renames a shared folder through rename_shared, a folder in the same space takes one mv op, and a
// folder in another space takes copy_into and then a delete. Success answers with the text of to
// as it was given.
asio::awaitable<Result<std::string>> move_to(std::shared_ptr<Hub> hub, std::string from, std::string to) {
    auto source = resolve(*hub, from);
    if (!source) co_return std::unexpected(source.error());
    auto split = split_last(to);
    if (!split) co_return std::unexpected(split.error());
    const auto& name = split->second;
    auto parent = resolve(*hub, split->first);
    if (!parent) co_return std::unexpected(parent.error());
    const Error refused(from + " cannot be moved there");
    if (source->place.category()) co_return std::unexpected(refused);
    // A category has no node to move under, so a move into one can only give a shared folder a new
    // category and name. The source must be the root of that folder: "A/Bob" moved to "B/Robert"
    // hands category B and name Robert to rename_shared.
    if (const auto* category = parent->place.category()) {
        const auto* shown = source->place.shared();
        if (!shown || !source->is_root()) co_return std::unexpected(refused);
        if (auto done = rename_shared(*hub, *shown, category->text, name); !done) co_return std::unexpected(done.error());
        co_return to;
    }
    // The mv op names a whole node, so a source picked by value (one of several conflicting
    // versions) is refused, as is the root of a space.
    if (source->is_root() || source->value || !parent->is_folder()) co_return std::unexpected(refused);
    if (auto ok = not_a_category(*hub, *parent, name); !ok) co_return std::unexpected(ok.error());
    if (source->space == parent->space) {
        // A node counts as within itself, so moving docs to docs/x is refused just like docs to
        // docs/sub/x.
        if (within(*hub, source->space, source->node, parent->node)) {
            co_return std::unexpected(Error("a folder cannot go inside itself"));
        }
        auto written = hub->write_and_push(source->space, {SpaceOp::mv(source->node, parent->node, name)});
        if (!written) co_return std::unexpected(written.error());
        co_return to;
    }
    // The copy has to succeed before the delete is written; in the other order a failed copy would
    // lose the item.
    if (auto copied = co_await copy_into(hub, *source, name, *parent); !copied) co_return std::unexpected(copied.error());
    // A failed delete leaves the copy beside the source.
    auto deleted = hub->write_and_push(source->space, {SpaceOp::delete_(source->node)});
    if (!deleted) co_return std::unexpected(deleted.error());
    co_return to;
}

// Here to names an existing folder, unlike in move_to, and the copy keeps the last component of
// from: a/b.txt copied to "docs/" answers "docs/b.txt".
asio::awaitable<Result<std::string>> copy(std::shared_ptr<Hub> hub, std::string from, std::string to) {
    auto source = resolve(*hub, from);
    if (!source) co_return std::unexpected(source.error());
    if (source->place.category()) co_return std::unexpected(Error(from + " lists people, and is no folder to copy"));
    const auto components = parts(from);
    // resolve accepts an empty path as the top of your own files, so this case must be stopped
    // before back() is called.
    if (components.empty()) co_return std::unexpected(Error("name something to copy"));
    const auto& name = components.back();
    auto destination = folder(*hub, to);
    if (!destination) co_return std::unexpected(destination.error());
    if (auto ok = not_a_category(*hub, *destination, name); !ok) co_return std::unexpected(ok.error());
    if (source->space == destination->space && !source->value &&
        within(*hub, source->space, source->node, destination->node)) {
        co_return std::unexpected(Error("a folder cannot be copied into itself"));
    }
    if (auto copied = co_await copy_into(hub, *source, name, *destination); !copied) {
        co_return std::unexpected(copied.error());
    }
    // Trailing slashes go first so the answer has a single one before the name. With to empty or
    // "/", the answer is "/b.txt", which parts reads the same as "b.txt".
    std::string answer = to;
    while (!answer.empty() && answer.back() == '/') answer.pop_back();
    co_return answer + "/" + name;
}

}  // namespace velkarond::onefolder

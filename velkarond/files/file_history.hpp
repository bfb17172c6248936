#pragma once
// The past of the files of the folder view: a file's versions, an older one
// written back as current, the deleted items of a folder and one brought
// back. Nothing is kept apart: versions are the creates and content sets of
// the space's log, deletions its deletes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/files.hpp"
#include "interface/typed/values.hpp"
#include "space/group.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"

namespace velkarond::file_history {

using onefolder::Hub;
using onefolder::Id32;
using onefolder::NodeId;
using onefolder::Result;

struct Written {
    std::optional<std::uint64_t> time;
    std::optional<velkaron_space::files::Content> content;
    Id32 entry{};
    Id32 author{};
    Id32 device{};
};

// The creation of the node, then every set of its content, in the space's order.
std::vector<Written> versions(const core::Holder& holder, const NodeId& node);
// Version `number`, counted from 1; the path serves the messages.
Result<Written> version_of(const core::Holder& holder, const NodeId& node, std::uint64_t number,
                           std::string_view path);
Result<velkaron_interface::table::HistoryReply> history(Hub& hub, std::string_view path);
// A place inside one space: no category folder.
Result<onefolder::At> in_space(Hub& hub, std::string_view path);
Result<velkaron_interface::table::DeletedReply> deleted(Hub& hub, std::string_view path, bool hidden);
// The deleted folders, files and links right under the node.
std::vector<NodeId> deleted_in(const core::Holder& holder, const onefolder::At& at);
// How an author is named where the file lies.
std::string person(const core::Core& core, const core::Holder& holder, const onefolder::At& at,
                   const Id32& identity);
// In a group: "You", a contact's name unless refused, the member's name, else "Someone".
std::string group_name_of(const std::optional<Id32>& own,
                          std::span<const velkaron_space::account::ContactRecord> contacts,
                          std::span<const velkaron_space::group::Member> members, const Id32& identity);
// Every chunk of the blob made local; the number still missing. Blocks.
Result<std::uint64_t> held_or_fetched(const std::shared_ptr<Hub>& hub, const velkaron_blob::reference::BlobRef& blob,
                                      const onefolder::Source& whose);
asio::awaitable<Result<void>> flush_mount(std::shared_ptr<Hub> hub);
asio::awaitable<Result<velkaron_interface::table::RestoreReply>> restore(std::shared_ptr<Hub> hub,
                                                                         std::optional<std::string> path,
                                                                         std::optional<std::uint64_t> number);
asio::awaitable<Result<velkaron_interface::table::UndeleteReply>> undelete(
    std::shared_ptr<Hub> hub, std::optional<std::string> path,
    std::optional<velkaron_interface::typed::Reference> id);

}  // namespace velkarond::file_history

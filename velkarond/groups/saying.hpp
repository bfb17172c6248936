#pragma once
// Saying a message in a group, its files stored as attachments first, and
// saving one attachment of a group message to a new local file, trying
// the members in touch (the author first) before the default source.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/contacts/saving.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

struct SayArgs {
    Ref group;
    std::string text;
    std::optional<Ref> reply_to;
    std::vector<std::filesystem::path> attach;
};
asio::awaitable<Result<velkaron_space::relationship::Message>> say(std::shared_ptr<daemon::Daemon> hub, SayArgs args);

// The present members with a session now, the author first and the others
// in the order given.
std::vector<Key32> to_try(std::span<const Key32> present, const std::set<Key32>& in_touch, const Key32& author);

asio::awaitable<Result<contacts::Saved>> save_attachment(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref id,
                                                         std::uint64_t index, std::string to);

}  // namespace velkarond::groups

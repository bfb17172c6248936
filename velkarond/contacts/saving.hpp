#pragma once
// Saving one attachment of a contact's message to a new local file,
// fetching what the store lacks from that contact, and the pieces the
// group twin shares: the attachment's blob and one attempt at writing it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "blob/reference.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"

namespace velkarond::contacts {

struct Saved {
    std::string path;
    std::uint64_t size = 0;
};

// The blob of the message's attachment number `index`.
std::expected<velkaron_blob::reference::BlobRef, Error> attachment_blob(
    const velkaron_space::relationship::Message& message, std::uint64_t index);

// One attempt on the blocking pool: the blob written to `to` through a
// reader whose missing chunks come from that person (own devices only
// without one). The outer error is a task that could not be joined.
asio::awaitable<std::expected<std::expected<std::uint64_t, Error>, Error>> save_from(
    std::shared_ptr<daemon::Daemon> hub, velkaron_blob::reference::BlobRef blob, std::optional<Key32> person,
    std::string to);

// Request `save-attachment` for a contact's message; `to` is used as given.
asio::awaitable<std::expected<Saved, Error>> save_attachment(std::shared_ptr<daemon::Daemon> hub, Ref who, Ref id,
                                                             std::uint64_t index, std::string to);

}  // namespace velkarond::contacts

#pragma once
// The pieces of work the main hub runs on an extra instance's hub through
// `Helper::on`. Each takes the instance's hub and touches only its locks.
//
//   helper->on([op](auto hub) { return helper::append_own(std::move(hub), op); })

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "identity/entry.hpp"
#include "velkarond/helper/helper.hpp"

namespace velkarond::helper {

// A space and encoded entries of it.
using GivenCopy = std::pair<Key32, std::vector<Bytes>>;

// Appends one entry with the operation to the instance's own identity log,
// signed with its device key and stored, then lets the hub react and tells
// peers. Gives the encoded entries the new one rests on, in log order.
// Refused with "the persona has no identity" on an instance without one.
asio::awaitable<std::expected<std::vector<Bytes>, Error>> append_own(std::shared_ptr<Daemon> hub,
                                                                    velkaron_identity::entry::IdentityOp op);

// Writes one operation into the space through the hub's write path.
asio::awaitable<std::expected<void, Error>> write_one(std::shared_ptr<Daemon> hub, Key32 space,
                                                     core::SpaceOp op);

// Leaves every relationship the instance's contact records name; nothing
// (and success) without an identity; the first failed write ends it.
asio::awaitable<std::expected<void, Error>> leave_all(std::shared_ptr<Daemon> hub);

// Takes in, per space, the given entries the instance does not hold yet.
asio::awaitable<std::expected<void, Error>> take_copies(std::shared_ptr<Daemon> hub,
                                                       std::vector<GivenCopy> copies);

}  // namespace velkarond::helper

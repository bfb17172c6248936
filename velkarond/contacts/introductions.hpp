#pragma once
// Introductions on the hub: introducing one contact to another, asking an
// admin of a shared group for one of its members, what waits for this
// person's answer, declining and taking it up, and the service task that
// carries introductions on by itself after every change.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/reference.hpp"
#include "interface/table/contacts.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/introductions_rules.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::introductions {

using velkaron_interface::Ref;

// Writes a node into `to`'s relationship space that introduces `who`.
std::expected<void, Error> introduce(daemon::Daemon& hub, const Ref& who, const Ref& to,
                                     std::optional<std::string> note);

enum class Asked { already, now };
// Asks an admin of the group, who is a contact, for the member `who`.
std::expected<Asked, Error> ask_in_group(daemon::Daemon& hub, const Ref& group, const Ref& who,
                                         std::optional<std::string> note);

// Empty when this device belongs to no one.
std::vector<Waiting> waiting(daemon::Daemon& hub);
std::vector<velkaron_interface::table::Introduction> list(daemon::Daemon& hub);
std::expected<Waiting, Error> find(daemon::Daemon& hub, const Ref& id);
std::expected<void, Error> decline(daemon::Daemon& hub, const Ref& id);

// Takes up the introduced person's invitation, or answers a "meet" with an
// invitation of this account's own (then nothing).
asio::awaitable<std::expected<std::optional<contacts::Accepted>, Error>> accept(std::shared_ptr<daemon::Daemon> hub,
                                                                              Ref id);
asio::awaitable<std::expected<contacts::Accepted, Error>> use_invitation(std::shared_ptr<daemon::Daemon> hub,
                                                                       Record record, std::string name, Met met);

// The name of a group held here and open.
std::optional<std::string> group_name(daemon::Daemon& hub, const std::optional<Key32>& group);

// Spawns the service task; returns at once.
void start(const std::shared_ptr<daemon::Daemon>& hub);
// One pass of the service.
asio::awaitable<void> tend(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::introductions

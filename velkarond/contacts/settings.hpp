#pragma once
// What the account space says about one contact, and what this account
// tells that contact about its hosts. Each operation finds the contact
// first and answers with a contact reply that carries only what changed.

#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "interface/table/contacts.hpp"
#include "velkarond/contacts/records.hpp"

namespace velkarond::contacts {

using velkaron_interface::table::ContactReply;

// One of "trust", "hosts-only", "refuse", "unrefuse", "introductions",
// "no-introductions", compared exactly; then the peers are checked again.
std::expected<ContactReply, Error> set(daemon::Daemon& hub, const Ref& who, std::string_view key);
// The folder-like group the contact is listed under, trimmed.
std::expected<ContactReply, Error> set_category(daemon::Daemon& hub, const Ref& who, std::string_view category);
// The name this account calls the contact; blank drops it.
std::expected<ContactReply, Error> rename(daemon::Daemon& hub, const Ref& who, std::string_view name);
// Names this account's hosts to the contact, or says no to them.
asio::awaitable<std::expected<ContactReply, Error>> name_hosts(std::shared_ptr<daemon::Daemon> hub, Ref who,
                                                               bool share);
// Takes the host the user named out of this account's reach list there.
asio::awaitable<std::expected<ContactReply, Error>> no_host(std::shared_ptr<daemon::Daemon> hub, Ref who,
                                                            std::string host);

}  // namespace velkarond::contacts

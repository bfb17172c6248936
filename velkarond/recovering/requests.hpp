#pragma once
// Starting a recovery on a device without an identity, making a recovery
// invitation for a guardian through the helper, and cancelling it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "interface/reference.hpp"
#include "velkarond/recovering/under.hpp"

namespace velkarond::recovering {

struct Started {
    std::string fingerprint;
    std::optional<Key32> identity;
};
// New words kept (or the words already kept), the person named by the
// invitation or the identity, the helper started and, with an invitation,
// a contact of the guardian on the helper.
asio::awaitable<std::expected<Started, Error>> start(std::shared_ptr<daemon::Daemon> hub,
                                                     std::optional<std::string> code,
                                                     std::optional<velkaron_interface::Ref> identity);

struct Invited {
    std::string code;
    std::string fingerprint;
};
// An invitation of the helper that names the person (32 zero bytes while
// not known), for the person to hand to a guardian.
asio::awaitable<std::expected<Invited, Error>> invite(std::shared_ptr<daemon::Daemon> hub,
                                                      std::optional<std::string> at);

// Ends the recovery under way: the helper stopped, the record and the
// helper's directory removed. The fingerprint of what was cancelled.
asio::awaitable<std::optional<std::string>> cancel(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::recovering

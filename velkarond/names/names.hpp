#pragma once
// The name this person goes by, the display name in the account space, the
// names task that fills the picture cache, and a contact's picture.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "interface/table/daemon.hpp"
#include "space/account.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::names {

// The account's display name, else the `name` setting.
std::string my_name(daemon::Daemon& hub);

// Request `me`: with a name, sets the display name.
std::expected<velkaron_interface::table::MeReply, Error> me(daemon::Daemon& hub, std::optional<std::string> name);

// The names task's times, in units of `second` (tests shrink it): back-off
// from 10 to 600, a pass at least every 30, and 300 ms after a change.
struct Timing {
    std::chrono::milliseconds second{1000};
    // VELKARON_TEST_NAMES_SECOND_MS, when set, is `second` in ms.
    static Timing from_env();
};

// Starts the names task and returns at once.
void start(const std::shared_ptr<daemon::Daemon>& hub, Timing timing = Timing::from_env());

// Pictures of at most this many bytes.
inline constexpr std::uint64_t PICTURE_MOST = 16'777'216;

// Request `contact` with a picture: an absolute path of a file, a file of the
// synced folder, or an empty text that removes it; the reply's picture.
asio::awaitable<std::expected<std::optional<std::string>, Error>> set_picture(
    std::shared_ptr<daemon::Daemon> hub, velkaron_space::account::ContactRecord contact, std::string text);

}  // namespace velkarond::names

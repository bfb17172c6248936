#pragma once
// Finishing a recovery once the guardians have confirmed it: the recovered
// identity put in effect with what the guardians gave back, the secrets the
// lost devices knew renewed, the new device's first entries carried to the
// guardians and the recovery's end handed over; and what the aftermath
// reads of the new device's own log.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/bip39.hpp"
#include "interface/table/guardians.hpp"
#include "platform/semaphore.hpp"
#include "velkarond/recovering/choosing.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::helper {
class Helper;
}

namespace velkarond::recovering {

// Held across a whole finish, the taking-up answer of the status and a
// cancel, before RECOVERING; one at a time in the process.
inline velkaron_platform::semaphore::Semaphore FINISHING{1};

struct Finished {
    bool account = false;
    std::vector<velkaron_interface::table::LostDevice> lost_devices;
    std::vector<velkaron_interface::table::PairAgain> pair_again;
    velkaron_crypto::bip39::SecretText words;
    std::vector<std::string> not_heard;
};
asio::awaitable<std::expected<Finished, Error>> finish(std::shared_ptr<daemon::Daemon> hub, bool without_account,
                                                       std::optional<std::uint64_t> lost_at);

// Installs the recovered log with this device's first entries, the copies
// and the guardians' logs, and reloads the hub: whether the account came back.
asio::awaitable<std::expected<bool, Error>> from_guardians(std::shared_ptr<daemon::Daemon> hub,
                                                           const RecoveryPhrase& phrase, const IdentityLog& log,
                                                           std::vector<setup::GivenSpace> copies,
                                                           std::vector<setup::GivenLog> logs);
// One more round, then the new device's entries and the recovery's end to
// every guardian; the ones that took it are no longer waited for.
asio::awaitable<void> last_carry(std::shared_ptr<daemon::Daemon> hub);

// The hand-over for the guardians who confirmed, from the helper's hub.
Handing handing_for(daemon::Daemon& helper_hub, const IdentityLog& log, const IdentityEntry& recover);
// The guardians' own logs the helper gathered, by ascending person.
std::vector<setup::GivenLog> guardians_logs(daemon::Daemon& helper_hub, const Key32& person);
// The keys, as hex, of the account's devices other than this one.
std::vector<std::string> remembered(daemon::Daemon& hub);
// The canonical encodings of the hub's own identity entries signed by
// `root` that hold no recover operation, in the log's order; empty
// without an identity.
std::vector<Bytes> new_root_entries(daemon::Daemon& hub, const Key32& root);
// The removed devices out of the reach records, the discovery and presence
// secrets they knew replaced; never fails, trouble is logged.
void after_removal(daemon::Daemon& hub, std::span<const Key32> links);

// Stops the recovery helper and waits until nobody holds its handle (its
// hub holds the directory's lock until then).
asio::awaitable<void> stop_helper(std::shared_ptr<daemon::Daemon> hub);
// Stops it so and removes what is left of its directory.
asio::awaitable<void> let_helper_go(std::shared_ptr<daemon::Daemon> hub);

// Tests hold a finish right after it installed the identity; the hook runs
// on the blocking pool.
void set_finish_hook(std::function<void()> hook);

}  // namespace velkarond::recovering

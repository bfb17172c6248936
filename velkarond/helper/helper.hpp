#pragma once
// Extra daemon instances run inside this process: the recovery helper and
// the guardian personas. Each is a complete hub with its own data
// directory, lock, settings, identity and link port, on an operating-system
// thread of its own with a small runtime. The main hub reaches one only
// through its `Helper`: work run on the instance's hub (`Helper::on`), or a
// stop. An instance never holds a reference to the main hub.

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/secret.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::helper {

using daemon::Daemon;
using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Device names of the two kinds of instance.
inline constexpr const char* helper_name = "Recovery helper";
inline constexpr const char* persona_name = "Guardian";
// Their threads' names (at most 15 bytes, the system's limit).
inline constexpr const char* helper_thread = "recovery-helper";
inline constexpr const char* persona_thread = "persona";

// Takes a lock; one whose holder ended abnormally is taken over.
using daemon::lock;

// A handle on one running extra instance; always held shared.
class Helper : public std::enable_shared_from_this<Helper> {
  public:
    Helper(std::shared_ptr<Daemon> hub, std::thread thread);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The instance's identity id, read under its core lock.
    std::optional<Key32> identity() const;

    // Runs `work(hub)` as a task on the instance's own runtime and hands its
    // result or error back unchanged; a task that failed or never ran (the
    // instance's runtime has shut down) gives "the recovery helper stopped:
    // {why}". `work` returns an awaitable of std::expected<T, Error>. The
    // awaitable holds this handle until it has been awaited, so a caller
    // may drop its own first.
    template <class F>
    auto on(F work) -> std::invoke_result_t<F&, std::shared_ptr<Daemon>>;

    // The instance's own hub, as its start-up built it.
    const std::shared_ptr<Daemon> hub;
    // The instance's thread; taken out when it is halted.
    std::mutex thread_mutex;
    std::optional<std::thread> thread;
    // What the recovery keeps for this instance: per key of its choosing,
    // the ids it has handled here; the change counter it last saw (the
    // largest value: none yet); whether its one-time step ran here.
    std::mutex seen_mutex;
    std::map<Key32, std::set<Key32>> seen;
    std::atomic<std::uint64_t> last_change{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<bool> once_done{false};
};

// ---- layout and settings ----

// The recovery helper's directory `recovery-helper` inside the main data
// directory; control.sock in it (no control server is started there).
paths::Paths paths(const paths::Paths& main);
// A persona's directory in `personas`, named by its id in 64 hex digits.
paths::Paths persona_paths(const paths::Paths& main, const Key32& persona);
// The main hub's bound IP (UDP, else TCP, else 0.0.0.0) with the port.
std::string listen(Daemon& main, std::uint16_t port);
// Every setting at its default but the name, the listen address (any free
// port), the main hub's tcp_only, no mount, no discovery, no port mapping.
config::Config service_config(Daemon& main, const std::string& name);

// ---- starting and stopping ----

// Starts one instance on a thread named `thread_name` and waits until its
// hub is built. Sets the settings' no-mount, no-discovery and listen-fixed
// flags; the caller sets the helper or persona mark.
asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> run_service(paths::Paths paths,
                                                                          config::Config config,
                                                                          std::string thread_name);
// The recovery helper: the running one, else one set up (when its directory
// holds no identity yet) and started, on `port` when given and free.
asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> start(std::shared_ptr<Daemon> main,
                                                                    std::optional<std::uint16_t> port);
// A persona made earlier: the running one, else started; one persona start
// at a time in the whole process.
asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> start_persona(std::shared_ptr<Daemon> main,
                                                                            Key32 persona);
// Asks the instance to stop and waits, on the blocking pool, until its
// thread has ended; at once when its thread was taken already.
asio::awaitable<void> halt(std::shared_ptr<Helper> helper);
// Stops the recovery helper, if one runs.
asio::awaitable<void> stop(std::shared_ptr<Daemon> main);
// Stops a persona, if it runs; then, when asked, removes its directory.
asio::awaitable<void> stop_persona(std::shared_ptr<Daemon> main, Key32 persona, bool remove);
// The recovery helper, then every persona, one after another; the table
// is emptied at once.
asio::awaitable<void> stop_all(std::shared_ptr<Daemon> main);

// Hands a network change to every running instance, each on its own
// runtime; waits for none of them.
void network_changed(Daemon& main, const std::string& why);

// ---- making and removing ----

// A persona just made: its recovery phrase's entropy (wiped on drop), its
// identity id and its log's encoded entries in log order.
struct NewPersona {
    velkaron_crypto::secret::Secret32 phrase;
    Key32 id{};
    std::vector<Bytes> entries;
};
// Makes a persona on disk under a "making-" name and moves it to its id's
// name at the end; on failure the "making-" directory stays. Blocking.
std::expected<NewPersona, Error> make_persona(Daemon& main);
// The same under a "making-" name of the caller's choosing.
std::expected<NewPersona, Error> make_persona_at(Daemon& main, const std::string& making);
// Removes the recovery helper's directory, unless a recovery is under way
// (recovering.json), `kept` says guardians are still to be told, or the
// helper runs (recorded by the main hub, or holding its directory's lock).
void remove_left(Daemon& main, bool kept);

// ---- Helper::on ----

namespace detail {

// The body of `Helper::on`: a coroutine of its own whose parameters, the
// handle among them, live in its frame from the call until it has ended.
template <class F>
auto on_instance(std::shared_ptr<Helper> self, F work) -> std::invoke_result_t<F&, std::shared_ptr<Daemon>> {
    using Awaitable = std::invoke_result_t<F&, std::shared_ptr<Daemon>>;
    using Result = typename Awaitable::value_type;
    auto task = self->hub->runtime.spawn(
        [instance = self->hub, work = std::move(work)]() mutable { return work(instance); });
    auto outcome = co_await task.join();
    if (!outcome) {
        co_return Result(std::unexpect, Error("the recovery helper stopped: " + outcome.error().message));
    }
    co_return std::move(*outcome);
}

}  // namespace detail

template <class F>
auto Helper::on(F work) -> std::invoke_result_t<F&, std::shared_ptr<Daemon>> {
    return detail::on_instance(shared_from_this(), std::move(work));
}

}  // namespace velkarond::helper

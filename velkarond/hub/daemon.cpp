/*
 * Implements the hub operations that services call to announce changes, save settings and keep
 * link counters across restarts. Shared state is read under its lock and copied out, and the
 * slower work, such as notifying peers or gathering counters, follows once the core lock is
 * released. The locks are plain mutexes, so a caller already holding the core or settings lock
 * must not call a method that takes the same one.
 */
#include "velkarond/hub/daemon.hpp"

#include <fstream>
#include <iterator>

#include "encoding/text.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/housekeeping.hpp"

namespace velkarond::daemon {

Daemon::Daemon(velkaron_platform::runtime::Handle runtime_, paths::Paths paths_,
               config::Config config, core::Core core, std::shared_ptr<const keys::Keys> keys_,
               Endpoint endpoint_, lock::FileLock lock_file)
    : runtime(std::move(runtime_)),
      paths(std::move(paths_)),
      keys(std::move(keys_)),
      endpoint(std::move(endpoint_)),
      config_(std::move(config)),
      core_(std::move(core)),
      lock_file_(std::move(lock_file)) {}

std::expected<lock::FileLock, Error> Daemon::take(const paths::Paths& paths) {
    auto taken = lock::take(paths);
    if (taken) return std::move(*taken);
    // A lock that is merely busy gets its own message; other failures keep the system error as
    // their cause.
    if (taken.error().busy) {
        return std::unexpected(Error("Velkaron is already running on " + paths.data_dir.string() +
                                     ". Nothing was changed."));
    }
    return std::unexpected(Error(lock::cannot(paths, taken.error().error), taken.error().error));
}

void Daemon::push(const Key32& space, std::vector<Bytes> entries) {
    if (entries.empty() || !news) return;
    news->notify(*this, space, std::move(entries), {});
}

void Daemon::push_identity(std::vector<Bytes> objects) {
    // The label is copied out so that the core lock ends with the inner block. notify receives the
    // hub, and an implementation that called core() under that lock would deadlock.
    std::optional<Key32> label;
    {
        auto c = core();
        if (c->identity) label = velkaron_sync::identity_log_label(c->identity->log.id());
    }
    if (!label || !news) return;
    news->notify(*this, *label, std::move(objects), {});
}

void Daemon::bump() {
    changes.send_modify([](std::uint64_t& v) { ++v; });
}

std::expected<void, Error> Daemon::save_config() {
    // Held until save returns, so the settings cannot change while they are being written.
    auto c = config();
    return c->save(paths.config());
}

void Daemon::identity_changed() {
    // The temporary lock lasts only to the end of this statement, which is what leaves the core
    // unlocked for peers_changed.
    core()->identity_updated();
    // With the core lock released: the peer directory rebuilt and sessions
    // no longer allowed dropped.
    if (sessions) sessions->peers_changed();
}

void Daemon::housekeeping() {
    // The captured pointer shares ownership of the hub with the spawned function. shared_from_this
    // throws unless a shared_ptr already owns the hub.
    runtime.spawn([hub = shared_from_this()]() { return housekeeping_pass(hub); });
}

void Daemon::save_counters() {
    std::vector<OwnLink> own;
    {
        auto c = core();
        if (c->identity) own = own_links(*c->identity->log.state());
    }
    const std::string text = encode_link_state(gather(endpoint, own));
    // One save at a time, so the file is always one save's whole text.
    auto g = lock(counters_mutex_);
    // The same text again would cost a file's writes and flushes for nothing.
    if (text == counters_saved_) return;
    auto written = paths::write_private(
        paths.link_state(),
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
    // After a failed write the file's content is unknown, so the remembered text is cleared and
    // the next save does not skip itself as unchanged.
    counters_saved_ = written ? text : std::string();
}

// A missing, unreadable or unparsable file ends the restore quietly, and the counters stay as they
// are. counters_saved_ is not filled here, so the first save afterwards writes even if nothing
// changed.
void Daemon::restore_counters() {
    std::ifstream in(paths.link_state(), std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return;
    auto state = parse_link_state(text);
    if (!state) return;
    std::vector<OwnLink> own;
    {
        auto c = core();
        if (c->identity) own = own_links(*c->identity->log.state());
    }
    restore(endpoint, *state, own);
}

void Daemon::flush_mount() {
    // Taking the lock is the whole wait; it is released again at the end of the scope.
    auto g = lock(mounted_mutex);
}

Error cannot_listen(const paths::Paths& paths, const SocketAddr& listen, std::error_code error) {
    const std::string address = socket_addr_text(listen);
    // Comparing with std::errc matches by meaning, so it works with each platform's own error
    // number.
    if (error == std::errc::address_in_use) {
        return Error("cannot listen on " + address + ": another program uses port " +
                         std::to_string(listen.port) +
                         ", perhaps another person's Velkaron on this machine. Choose another "
                         "port: set `listen = \"0.0.0.0:PORT\"` under [daemon] in " +
                         paths.config().string() +
                         " and start again (or, by hand, `velkaron daemon --listen "
                         "0.0.0.0:PORT`).",
                     error);
    }
    return Error("cannot listen on " + address + ": " + error.message(), error);
}

std::string closed_line(const Key32& peer, const velkaron_link::conn::CloseReason& reason) {
    // Four bytes of the key are enough to recognise a peer in the log without printing all 32.
    std::string line = "session with " +
                       velkaron_encoding::text::hex(std::span(peer).first<4>()) + " closed: ";
    using Kind = velkaron_link::conn::CloseReason::Kind;
    if (reason.kind == Kind::ClosedByPeer) {
        line += "closed by peer: ";
        velkaron_encoding::text::write_quoted(line, reason.detail);
    } else {
        line += reason.text();
    }
    return line;
}

}  // namespace velkarond::daemon

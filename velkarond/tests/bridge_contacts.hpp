#pragma once
// Two people's daemons on a bridge of network namespaces the test makes,
// with LAN discovery on inside them (needs root and iproute2): each hub's
// runtime threads, and so its link and multicast DNS sockets, live in its
// own namespace, 10.77.0.(i+1) on the bridge. Until contacts can be made
// by invitation, `befriend` writes what a finished invitation leaves:
// each log beside the other's, a trusted contact record naming one shared
// relationship space, and a presence secret each, given in that space.
// No test framework here, so benchmarks use it too.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "contact/tests/netns.hpp"
#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "platform/runtime.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace bridge_contacts {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// Empty when namespaces can be made here, else why not.
inline std::string unavailable() {
    if (::geteuid() != 0) return "the bridge of network namespaces needs root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) return "the bridge of network namespaces needs iproute2";
    return {};
}

// The address of the i-th namespace on the bridge.
inline std::string ip_of(int i) { return "10.77.0." + std::to_string(i + 1); }

inline bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One person's device in a namespace.
class BridgePerson {
  public:
    BridgePerson(const std::string& space, const char* thread) {
        netns_test::Inside inside(space);
        if (inside.ok()) runtime_ = std::make_unique<velkaron_platform::runtime::Runtime>(2, thread);
    }
    ~BridgePerson() {
        stop();
        if (runtime_) runtime_->shutdown(2000ms);
    }
    BridgePerson(const BridgePerson&) = delete;
    BridgePerson& operator=(const BridgePerson&) = delete;

    bool entered() const { return runtime_ != nullptr; }
    const velkarond::paths::Paths& paths() const { return paths_; }
    const Key32& id() const { return id_; }
    const std::shared_ptr<Daemon>& hub() const { return hub_; }
    Key32 link() const { return hub_->keys->link->public_key().x25519(); }

    // A new identity with its account, as `velkaron init` makes them.
    std::optional<std::string> make_identity(const std::string& name) {
        auto prepared = velkarond::setup::prepare(paths_);
        if (!prepared) return prepared.error().message();
        id_ = prepared->created.log.id();
        auto installed = velkarond::setup::install(paths_, std::move(*prepared), config(), name);
        if (!installed) return installed.error().message();
        return std::nullopt;
    }

    // Starts the hub on the address, any free port, with discovery on.
    std::optional<std::string> start(const std::string& ip) {
        auto lock = Daemon::take(paths_);
        if (!lock) return lock.error().message();
        auto settings = config();
        settings.listen = ip + ":0";
        auto started =
            runtime_->handle().block_on(Daemon::start_holding(paths_, std::move(settings), std::move(*lock)));
        if (!started) return started.error().message();
        hub_ = *started;
        running_ = runtime_->handle().spawn(hub_->run());
        return std::nullopt;
    }

    // Stops the run and waits until nothing holds the hub any more, so the
    // data directory can start again.
    void stop() {
        if (!hub_) return;
        hub_->stop();
        (void)runtime_->handle().block_on(running_.join());
        hub_->endpoint.close();
        std::weak_ptr<Daemon> seen = hub_;
        hub_.reset();
        (void)until([&] { return seen.expired(); });
    }

  private:
    static velkarond::config::Config config() {
        auto c = velkarond::config::Config::defaults();
        c.discovery = true;
        c.port_mapping = false;
        c.mount.reset();
        // Kept off through a reload of the settings file, which names none.
        c.this_run.no_mount = true;
        return c;
    }

    TempDir dir_;
    velkarond::paths::Paths paths_ = velkarond::paths::Paths::inside(dir_.path());
    std::unique_ptr<velkaron_platform::runtime::Runtime> runtime_;
    std::shared_ptr<Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
    Key32 id_{};
};

inline std::expected<velkarond::core::Core, std::string> load(const velkarond::paths::Paths& p) {
    auto keys = velkarond::keys::Keys::load_or_create(p.device_key());
    if (!keys) return std::unexpected(keys.error().message());
    auto core = velkarond::core::Core::load(p, std::make_shared<const velkarond::keys::Keys>(std::move(*keys)));
    if (!core) return std::unexpected(core.error().message());
    return std::move(*core);
}

// `who` names `other` a trusted contact on the relationship and gives it
// a fresh presence secret there; the entry written into the relationship.
inline std::expected<velkarond::core::WrittenEntry, std::string> trust(velkarond::core::Core& who, const Key32& me,
                                                                       const Key32& other, const Key32& relationship) {
    const auto secret = velkaron_crypto::random::random_secret<32>();
    auto noted = who.write_entry(
        *who.account_id(), {velkaron_space::account::create_contact(other, "them", relationship, true, true),
                            velkarond::core::create_secret("presence", secret.bytes())});
    if (!noted) return std::unexpected(noted.error().message());
    Key32 value{};
    std::ranges::copy(secret.bytes(), value.begin());
    auto given = who.write_entry(relationship, {velkaron_space::relationship::set_presence(me, value)});
    if (!given) return std::unexpected(given.error().message());
    return std::move(*given);
}

// Makes the two people each other's trusted contacts; before either starts.
inline std::optional<std::string> befriend(const BridgePerson& a, const BridgePerson& b) {
    namespace fs = std::filesystem;
    for (const auto& [from, to, id] : {std::tuple{&a, &b, a.id()}, std::tuple{&b, &a, b.id()}}) {
        std::error_code ec;
        fs::create_directories(to->paths().others(), ec);
        fs::copy_file(from->paths().identity_log(), to->paths().others() / velkaron_encoding::text::hex(id),
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy a log: " + ec.message();
    }
    auto ca = load(a.paths());
    auto cb = load(b.paths());
    if (!ca) return ca.error();
    if (!cb) return cb.error();
    auto made = ca->create_relationship(b.id());
    if (!made) return made.error().message();
    if (auto taken = cb->check_relationship(made->genesis, a.id()); !taken) return taken.error().message();
    auto from_a = trust(*ca, a.id(), b.id(), made->space);
    if (!from_a) return from_a.error();
    if (auto in = cb->ingest_space(made->space, {{from_a->bytes}}); !in) return in.error().message();
    auto from_b = trust(*cb, b.id(), a.id(), made->space);
    if (!from_b) return from_b.error();
    if (auto in = ca->ingest_space(made->space, {{from_b->bytes}}); !in) return in.error().message();
    return std::nullopt;
}

}  // namespace bridge_contacts

}  // namespace

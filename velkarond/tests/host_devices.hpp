/*
 * Runs whole hubs inside the test process and talks to them as an outside client would. A
 * HostDevice owns a temporary directory, a runtime and at most one hub; an identity, if wanted, is
 * written to the directory first, then the hub is started on it. Requests go over a new control
 * connection and come back either as the typed reply or as a status with its text. Accessors that
 * read the hub, such as the port and the address, need it to be running.
 */
#pragma once
// Devices for the hosting tests: hubs run in this process on loopback,
// each with its own data directory, runtime and control socket, asked
// through raw control clients. One may start with an identity and its
// account, keeping the recovery words for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/transport/transport.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

namespace host_test {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
namespace transport = velkarond::transport;
using Bytes = std::vector<std::uint8_t>;
using velkarond::daemon::Daemon;

// An error reply as status and text.
struct Replied {
    // The helpers here use 99 for failures they find themselves, such as no socket or no reply in
    // time.
    std::uint64_t status = 0;
    std::string text;
    bool operator==(const Replied&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Replied& r) { return o << r.status << " \"" << r.text << "\""; }

// Turns a reply that could not be read as the wanted type into status and text. A message that is
// a good reply after all gives the empty value, status 0 with no text.
inline Replied replied(const Bytes& message) {
    auto r = velkaron_interface::typed::reply_record(message);
    if (r) return {};
    if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&r.error())) return {f->status, f->message};
    return {99, "unreadable"};
}

template <class A>
Bytes request(const A& args) {
    // Arguments that cannot be encoded are a mistake in the test, so this throws and does not
    // return an error reply.
    auto m = table::Ask<A>::encode(args);
    if (!m) throw std::runtime_error(m.error().text);
    return std::move(*m);
}

class HostDevice {
  public:
    using Key32 = std::array<std::uint8_t, 32>;

    explicit HostDevice(const char* thread) : runtime_(3, thread) {}
    ~HostDevice() {
        // The hub is stopped first because waiting for its run to end needs a working runtime.
        stop();
        runtime_.shutdown(2000ms);
    }
    HostDevice(const HostDevice&) = delete;
    HostDevice& operator=(const HostDevice&) = delete;

    // An identity with its account, written before the hub starts; its words.
    std::string make_identity(const std::string& name) {
        auto prepared = velkarond::setup::prepare(paths_);
        if (!prepared) throw std::runtime_error(prepared.error().message());
        // Copied out before prepared is moved into install below; the caller has no other way to
        // the words.
        std::string words(prepared->created.phrase.to_words().view());
        auto config = loopback_config();
        config.name = name;
        if (auto done = velkarond::setup::install(paths_, std::move(*prepared), config, "Bob"); !done)
            throw std::runtime_error(done.error().message());
        return words;
    }

    // Starts and runs the hub; `adjust` changes its settings first.
    void start(const std::string& name, const std::function<void(velkarond::config::Config&)>& adjust = {}) {
        auto config = loopback_config();
        config.name = name;
        // Called last, so a test can override the name and the loopback defaults, as HostPort does
        // with the listening address.
        if (adjust) adjust(config);
        auto started = start_hub(runtime_, paths_, std::move(config));
        if (!started) throw std::runtime_error(started.error().message());
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }
    void stop() {
        // Makes a second call harmless: the destructor stops the device again after a test has
        // done so.
        if (!hub_) return;
        // Ask the run to end, wait until it has, and then close the endpoint, so that the run does
        // not lose it while still at work.
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
    }

    // One request through a new client of the control socket, within `limit`.
    template <class R, class A>
    std::expected<R, Replied> ask(const A& args, std::string_view name,
                                  std::chrono::steady_clock::duration limit = 90s) {
        std::optional<transport::Halves> c;
        // The run binds the control socket a moment after it starts.
        within(10s, [&] {
            auto h = runtime_.handle().block_on(transport::connect(runtime_.handle(), paths_.socket));
            if (h) c.emplace(std::move(*h));
            return c.has_value();
        });
        if (!c) return std::unexpected(Replied{99, "no control socket"});
        auto sent = runtime_.handle().block_on(c->writer.send(request(args)));
        if (!sent) return std::unexpected(Replied{99, sent.error().message()});
        auto got = runtime_.handle().block_on(velkaron_platform::timer::timeout(limit, c->reader.recv()));
        if (!got) return std::unexpected(Replied{99, "no reply in time"});
        auto* bytes = std::get_if<Bytes>(&*got);
        if (!bytes) return std::unexpected(Replied{99, "the connection ended"});
        // The bytes are read as R first; on failure replied parses the same bytes again to get the
        // status and text of the refusal.
        auto r = velkaron_interface::typed::read_reply_into<R>(name, *bytes);
        if (!r) return std::unexpected(replied(*bytes));
        return std::move(*r);
    }

    const std::shared_ptr<Daemon>& hub() const { return hub_; }
    const velkarond::paths::Paths& paths() const { return paths_; }
    velkaron_platform::runtime::Runtime& runtime() { return runtime_; }
    // The port really bound, which differs from the configured one when that was taken. It reads
    // through hub_, so it is valid between start and stop.
    std::uint16_t port() const { return hub_->endpoint.udp_addr()->port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    Key32 host_key() const { return hub_->keys->link->public_key().x25519(); }
    template <class T>
    T block_on(asio::awaitable<T> a) {
        return runtime_.handle().block_on(std::move(a));
    }

  private:
    // The order of these members matters: paths_ is built from dir_, and destruction runs
    // backwards, so the task and the hub go before the runtime, and the directory goes last.
    TempDir dir_;
    velkarond::paths::Paths paths_ = velkarond::paths::Paths::inside(dir_.path());
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

}  // namespace host_test

}  // namespace

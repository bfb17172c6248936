/*
 * Runs a whole hub inside the test process and talks to it over its socket as a client would.
 * SetUp starts the hub before serving requests, and TearDown closes the listener before stopping
 * the hub. A test opens a connection with client(), encodes arguments with request(), and lets
 * ask() send them and reduce the answer to a Replied. Refusals come back as values to compare,
 * while failures to encode, connect or send throw and so fail the test.
 */
#pragma once
// A hub started on a scratch data directory with its control server bound
// in it, raw clients of that server, and the reading of their replies.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/timer.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/eventually.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
namespace transport = velkarond::transport;
using velkarond::daemon::Daemon;
using Bytes = std::vector<std::uint8_t>;

constexpr auto DEADLINE = 10s;

// A reply as status and text; status 0 for a success.
struct Replied {
    std::uint64_t status = 0;
    std::string text;
    bool operator==(const Replied&) const = default;
};

// Keeps only the outcome: a success becomes {0, ""} whatever it carried, so a test that needs the
// content must read the message itself.
inline Replied replied(const Bytes& message) {
    auto r = velkaron_interface::typed::reply_record(message);
    if (r) return {};
    if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&r.error()))
        return {f->status, f->message};
    // Neither a reply nor a refusal. 99 differs from the 0 and 1 the tests expect, so the
    // comparison fails.
    return {99, "unreadable"};
}

// Lets gtest print a mismatch readably, e.g. 1 "Missing argument who".
inline std::ostream& operator<<(std::ostream& o, const Replied& r) {
    return o << r.status << " \"" << r.text << "\"";
}

template <class A>
Bytes request(const A& args = {}) {
    auto m = table::Ask<A>::encode(args);
    if (!m) throw std::runtime_error(m.error().text);
    return std::move(*m);
}

// Lines of the control server's and transport's loggers while a test runs.
class ControlLog : public velkarond_test::LogCapture {
  public:
    ControlLog() : LogCapture({"velkarond::control", "velkarond::transport"}, spdlog::level::trace, 64) {}
};

class ControlHub : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        auto served = velkarond::control::serve(hub, answerers());
        ASSERT_TRUE(served) << served.error().message();
        server = std::move(*served);
    }
    void TearDown() override {
        // gtest calls TearDown even after a failed SetUp, when there may be no listener yet.
        if (server.listener) server.listener->close();
        stop_hub(hub, runtime);
    }
    // SetUp calls this once, before serving; a derived fixture can override it to serve other
    // answerers.
    virtual velkarond::control::typed::Answerers answerers() {
        return velkarond::control::typed::ANSWERERS;
    }

    transport::Halves client() {
        auto h = runtime.handle().block_on(transport::connect(runtime.handle(), paths.socket));
        if (!h) throw std::runtime_error(h.error().message());
        return std::move(*h);
    }
    void send(transport::Halves& c, const Bytes& message) {
        auto sent = runtime.handle().block_on(c.writer.send(message));
        if (!sent) throw std::runtime_error(sent.error().message());
    }
    // The next item, or an error after the deadline.
    transport::Received recv(transport::Halves& c) {
        // A silent hub fails the test after DEADLINE instead of hanging it.
        auto r = runtime.handle().block_on(
            velkaron_platform::timer::timeout(DEADLINE, c.reader.recv()));
        if (!r) return velkarond::Error("nothing arrived in time");
        return std::move(*r);
    }
    Bytes message(transport::Halves& c) {
        auto r = recv(c);
        if (auto* b = std::get_if<Bytes>(&r)) return std::move(*b);
        throw std::runtime_error("a message was due");
    }
    // Takes the next message as the answer, so no earlier reply may still be waiting on this
    // connection.
    Replied ask(transport::Halves& c, const Bytes& m) {
        send(c, m);
        return replied(message(c));
    }
    // Consumes the item it looks at: a message found here gives false and is lost.
    bool ended(transport::Halves& c) { return std::holds_alternative<transport::End>(recv(c)); }

    // Declared first because paths is built from it, and destroyed last, after the hub and server
    // that use the directory.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{3, "control-test"};
    std::shared_ptr<Daemon> hub;
    velkarond::control::Server server;
};

}  // namespace

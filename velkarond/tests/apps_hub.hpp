#pragma once
// A hub with an identity and an account, its application endpoint and its
// control endpoint served; programs that reach the endpoint (this test
// program over the socket, others over a socket pair started as `start`
// starts an identified program), and the user's side over the control
// socket.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "interface/request.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/tests/apps_client.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

class AppsHub : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        if (HasFatalFailure()) return;
        auto accepting = apps::serve(hub);
        ASSERT_TRUE(accepting) << accepting.error().message();
        accept = std::move(*accepting);
        auto served = velkarond::control::serve(hub);
        ASSERT_TRUE(served) << served.error().message();
        control = std::move(*served);
    }
    void TearDown() override {
        accept.abort();
        if (control.listener) control.listener->close();
        StoreHub::TearDown();
    }

    // This test program, identified by the endpoint.
    transport::Halves program() {
        auto h = runtime.handle().block_on(transport::connect(runtime.handle(), paths.app_socket()));
        if (!h) throw std::runtime_error(h.error().message());
        return std::move(*h);
    }
    // A program at another path, started as an identified one is.
    transport::Halves program_at(const std::string& path) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("no socket pair");
        const auto ex = runtime.handle().executor();
        auto ours = transport::Halves::of(runtime.handle(), velkaron_platform::seqpacket::Socket::adopt(ex, fds[0]));
        apps::start(hub, path, transport::Halves::of(runtime.handle(), velkaron_platform::seqpacket::Socket::adopt(ex, fds[1])));
        return ours;
    }

    void send(transport::Halves& p, const Record& r) { send_bytes(p, r.encode()); }
    void send_bytes(transport::Halves& p, const Bytes& b) { apps_client::send_bytes(runtime.handle(), p, b); }
    transport::Received recv(transport::Halves& p) { return apps_client::recv(runtime.handle(), p); }
    Record next(transport::Halves& p) { return apps_client::next(runtime.handle(), p); }
    Record ask(transport::Halves& p, const Record& r) {
        send(p, r);
        return next(p);
    }
    static std::uint64_t status(const Record& r) { return app_status(r); }
    static std::string message(const Record& r) { return app_message(r); }

    Record hello(transport::Halves& p, std::vector<Bytes> documents, std::string name = "Jotter") {
        return ask(p, apps_client::hello_request(std::move(documents), std::move(name)));
    }

    // The number of the one question waiting, once there is one.
    std::uint64_t question() {
        std::vector<velkaron_interface::table::AppQuestion> waiting;
        EXPECT_TRUE(apps_soon([&] {
            waiting = apps::questions(*hub);
            return !waiting.empty();
        }));
        return waiting.empty() ? 0 : waiting.back().id;
    }
    // The user's answer over the control socket; the reply's status.
    std::uint64_t answer(velkaron_interface::table::AppAnswerArgs args) {
        auto c = runtime.handle().block_on(transport::connect(runtime.handle(), paths.socket));
        if (!c) throw std::runtime_error(c.error().message());
        auto m = velkaron_interface::table::Ask<velkaron_interface::table::AppAnswerArgs>::encode(args);
        if (!m) throw std::runtime_error("cannot encode");
        (void)runtime.handle().block_on(c->writer.send(*m));
        auto r = runtime.handle().block_on(velkaron_platform::timer::timeout(APPS_DEADLINE, c->reader.recv()));
        if (!r) throw std::runtime_error("no control reply");
        const auto* b = std::get_if<Bytes>(&*r);
        if (!b) throw std::runtime_error("no control reply");
        auto replied = velkaron_interface::typed::reply_record(*b);
        if (replied) return 0;
        if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&replied.error())) {
            last_failure = f->message;
            return f->status;
        }
        return 99;
    }
    std::uint64_t say(bool yes, std::optional<apps::Id> space = std::nullopt, std::vector<std::string> people = {}) {
        velkaron_interface::table::AppAnswerArgs a;
        a.id = question();
        a.yes = yes;
        if (space) a.space = velkaron_interface::typed::Reference::id(Bytes(space->begin(), space->end()));
        if (!people.empty()) {
            std::vector<velkaron_interface::typed::Reference> refs;
            for (auto& p : people) refs.push_back(velkaron_interface::typed::Reference::text(p));
            a.people = std::move(refs);
        }
        return answer(a);
    }

    // A new space of the notes application made by the program: its handle.
    Bytes new_space(transport::Halves& p, const Bytes& document, std::string name = "Trip") {
        send(p, app_req(4).with(1, app_root(document)).with(2, name));
        EXPECT_EQ(say(true), 0u) << last_failure;
        const Record r = next(p);
        EXPECT_EQ(status(r), 0u) << message(r);
        return app_bytes(r, 2);
    }

    velkaron_platform::runtime::Task<void> accept;
    velkarond::control::Server control;
    std::string last_failure;
};

}  // namespace

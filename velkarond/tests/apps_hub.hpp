#pragma once
// A hub with an identity and an account, its application endpoint and its
// control endpoint served; programs that reach the endpoint (this test
// program over the socket, others over a socket pair started as `start`
// starts an identified program), and the user's side over the control
// socket.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interface/request.hpp"
#include "platform/timer.hpp"
#include "velkarond/apps/apps.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace apps = velkarond::apps;
namespace transport = velkarond::transport;
using apps::Record;
using apps::Value;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto APPS_DEADLINE = 10s;

inline bool apps_soon(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + APPS_DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Type numbers of document fields: text 1, member 7, file 8.
inline Record app_field(std::uint64_t key, std::string_view name, std::uint64_t type, bool list = false) {
    return Record().with(1, key).with(2, name).with(3, type).with(4, std::uint64_t{list ? 1u : 0u});
}

// Notes at the top, with a title, an author member, a file and a list of files.
inline Bytes app_document(std::string_view name = "Notes", bool shared = true) {
    Record d = Record()
                   .with(0, std::uint64_t{14})
                   .with(1, name)
                   .with(2, "Takes notes.")
                   .with(5, Value::list({Value(Record()
                                                   .with(1, std::uint64_t{1})
                                                   .with(2, "note")
                                                   .with(3, Value::list({Value(std::uint64_t{0})}))
                                                   .with(5, Value::list({Value(app_field(1, "title", 1)),
                                                                         Value(app_field(2, "who", 7)),
                                                                         Value(app_field(3, "file", 8)),
                                                                         Value(app_field(4, "files", 8, true))})))}))
                   .with(6, "Notes for you.\n");
    if (shared) d = std::move(d).with(4, Record().with(1, std::uint64_t{1}).with(2, std::uint64_t{1}));
    return d.encode();
}

inline Bytes app_root(const Bytes& document) {
    const auto id = velkaron_space::application::name_of(document);
    return Bytes(id.begin(), id.end());
}

// The list at the key; empty when there is none.
inline std::span<const Value> app_list(const Record& r, std::uint64_t key) {
    auto l = r.list(key);
    return l ? *l : std::span<const Value>{};
}

inline Record app_req(std::uint64_t number) { return Record().with(0, number); }

inline Bytes app_bytes(const Record& r, std::uint64_t key) {
    auto b = r.bytes(key);
    return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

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
    void send_bytes(transport::Halves& p, const Bytes& b) {
        auto sent = runtime.handle().block_on(p.writer.send(b));
        if (!sent) throw std::runtime_error(sent.error().message());
    }
    transport::Received recv(transport::Halves& p) {
        auto r = runtime.handle().block_on(velkaron_platform::timer::timeout(APPS_DEADLINE, p.reader.recv()));
        if (!r) return velkarond::Error("nothing arrived in time");
        return std::move(*r);
    }
    Record next(transport::Halves& p) {
        auto r = recv(p);
        const auto* b = std::get_if<Bytes>(&r);
        if (!b) throw std::runtime_error("a message was due");
        auto rec = Record::decode(*b);
        if (!rec) throw std::runtime_error("a reply that is no record");
        return std::move(*rec);
    }
    Record ask(transport::Halves& p, const Record& r) {
        send(p, r);
        return next(p);
    }
    static std::uint64_t status(const Record& r) { return r.uint(0).value_or(99); }
    static std::string message(const Record& r) { return std::string(r.text(1).value_or("")); }

    Record hello(transport::Halves& p, std::vector<Bytes> documents, std::string name = "Jotter") {
        std::vector<Value> docs;
        for (auto& d : documents) docs.emplace_back(std::move(d));
        return ask(p, app_req(1).with(1, name).with(2, Value(std::move(docs))));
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

/*
 * Builds the fixture that group call tests stand on: three hubs started, befriended in pairs and
 * joined in one group before a test body runs. On start, each hub's call handler is wrapped, so
 * that arriving signals are recorded in a log the test shares and can be delayed there. Tests act
 * through requests sent from a separate client runtime, and mostly learn the outcome by polling.
 * Hub tasks and the test thread both use the log, so its mutex guards each access.
 */
#pragma once
// Three people's running hubs on 127.0.0.1 for group calls on "Walk": A and
// B are contacts, and so are B and C, A and C are not; B makes Walk with A
// and C, who join it. Each hub is driven through its control socket.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/timer.hpp"
#include "velkarond/calls/signal.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/calls_people.hpp"

namespace calls_walk {

using namespace std::chrono_literals;
namespace contacts = velkarond::contacts;
namespace groups = velkarond::groups;
namespace account = velkaron_space::account;
namespace table = velkaron_interface::table;
using calls_people::Device;
using calls_people::until;
using velkarond::daemon::Key32;

// Every call signal a hub took, in the order they came, with the session's
// peer and handshake; `served` counts those whose handling has ended.
struct Heard {
    struct One {
        velkarond::calls::Signal signal;
        Key32 peer{};
        Key32 handshake{};
    };
    std::size_t count(const std::function<bool(const One&)>& which) {
        std::lock_guard g(mutex);
        return static_cast<std::size_t>(std::ranges::count_if(all, which));
    }
    // Compared with count for the same predicate: when the two are equal, no matching signal that
    // has come is still waiting or being handled.
    std::size_t finished(const std::function<bool(const One&)>& which) {
        std::lock_guard g(mutex);
        return static_cast<std::size_t>(std::ranges::count_if(served, which));
    }
    // A signal that `held` picks as it comes waits before its handling
    // until `let_go` picks it too: a test so sets the order in which
    // signals already on their way are handled.
    bool holds(const One& one) {
        // The predicate runs with the mutex locked, so it must not call back into this Heard: the
        // mutex is not recursive. The lock also keeps hold from replacing the function while it
        // runs.
        std::lock_guard g(mutex);
        return held && held(one);
    }
    bool lets_go(const One& one) {
        // With no let_go set everything goes, so hold(nullptr, nullptr) frees the signals already
        // waiting.
        std::lock_guard g(mutex);
        return !let_go || let_go(one);
    }
    // Both predicates change under one lock. A signal that is already waiting asks the new let_go
    // at its next look, whichever pair first held it.
    void hold(std::function<bool(const One&)> picks, std::function<bool(const One&)> until) {
        std::lock_guard g(mutex);
        held = std::move(picks);
        let_go = std::move(until);
    }
    std::mutex mutex;
    std::vector<One> all;
    std::vector<One> served;
    std::function<bool(const One&)> held;
    std::function<bool(const One&)> let_go;
};

// Hands each signal to the hub's own handler, noting it on the way in and out.
class Listening final : public velkarond::net::Calls {
  public:
    Listening(std::shared_ptr<velkarond::net::Calls> inner, std::shared_ptr<Heard> heard)
        : inner_(std::move(inner)), heard_(std::move(heard)) {}
    asio::awaitable<velkarond::net::Done> serve(velkarond::daemon::SessionRef session,
                                                velkarond::net::Stream stream,
                                                velkarond::net::Value first) override {
        std::optional<Heard::One> one;
        // The keys are copied here because the session is moved into the inner handler below. A
        // stream whose first value is no signal, or whose session has no link, is passed on
        // unrecorded and is never held.
        if (auto s = velkarond::calls::Signal::of(first); s && session && session->link())
            one = Heard::One{*s, session->peer_key(), session->link()->handshake_hash()};
        if (one) {
            {
                // This block frees the mutex before holds locks it again, and before any co_await.
                // Noting comes ahead of the wait, so count already includes a signal that is held.
                std::lock_guard g(heard_->mutex);
                heard_->all.push_back(*one);
            }
            // holds is asked once per signal, so a predicate may count its own calls, while
            // lets_go is asked again about every 5 ms. The wait is a co_await, which leaves the
            // hub's thread free for other work.
            if (heard_->holds(*one))
                while (!heard_->lets_go(*one)) co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(5));
        }
        auto done = co_await inner_->serve(std::move(session), std::move(stream), std::move(first));
        if (one) {
            std::lock_guard g(heard_->mutex);
            heard_->served.push_back(*one);
        }
        co_return done;
    }

  private:
    std::shared_ptr<velkarond::net::Calls> inner_;
    std::shared_ptr<Heard> heard_;
};

struct Person {
    Person(const char* name, const char* thread) : device(thread), name(name) {}
    // A failed ASSERT returns from this method only, so the caller has to check HasFatalFailure
    // before it goes on.
    void start() {
        auto prepared = velkarond::setup::prepare(device.paths());
        ASSERT_TRUE(prepared) << prepared.error().message();
        // Read before prepared is moved into install.
        id = prepared->created.log.id();
        ASSERT_TRUE(velkarond::setup::install(device.paths(), std::move(*prepared), loopback_config(), name));
        // Port 0 lets the system choose a free port, so the three hubs can share one address.
        ASSERT_TRUE(device.start("127.0.0.1:0", [this](auto& hub) {
            if (hub.calls) hub.calls->timings = calls_people::quick();
            // The hub's own handler is copied into the wrapper before the assignment replaces it,
            // so it stays alive as the inner one.
            if (hub.net && hub.net->calls) hub.net->calls = std::make_shared<Listening>(hub.net->calls, heard);
        }));
    }
    velkarond::daemon::Daemon& hub() const { return *device.hub(); }
    Device device;
    std::string name;
    Key32 id{};
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

class Walk : public ::testing::Test {
  protected:
    void SetUp() override {
        for (Person* p : {&a, &b, &c}) {
            p->start();
            if (HasFatalFailure()) return;
        }
        // B is in both pairs, which leaves A and C without a contact between them.
        befriend(a, b);
        befriend(b, c);
        if (HasFatalFailure()) return;
        const std::vector<groups::Ref> people{ref(a.id), ref(c.id)};
        auto made = groups::create(b.hub(), "Walk", people, false);
        ASSERT_TRUE(made) << made.error().message();
        walk = made->id;
        for (Person* p : {&a, &c}) {
            // The group reaches A and C some time after B makes it, so joining has to wait until
            // each hub can find it.
            ASSERT_TRUE(until([&] { return groups::find_among(p->hub(), ref(walk), false).has_value(); }, 40s));
            auto found = groups::find_among(p->hub(), ref(walk), false);
            auto joined = p->hub().runtime.block_on(groups::join_found(p->device.hub(), *found, false));
            ASSERT_TRUE(joined) << joined.error().message();
        }
        ASSERT_TRUE(until([&] { return !groups::member_sessions(a.hub(), walk).empty(); }, 40s));
    }
    void TearDown() override {
        // A test that fails early may leave signals held, and their handlers would go on looping;
        // clearing the predicates lets them finish.
        for (Person* p : {&a, &b, &c}) p->heard->hold(nullptr, nullptr);
        clients.shutdown(2000ms);
    }

    static groups::Ref ref(const Key32& id) {
        return groups::Ref(groups::Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())});
    }
    // Returns only when each side lists the other as a contact and also has a session in touch
    // with it.
    void befriend(Person& host, Person& guest) {
        auto made = contacts::invite_with(host.hub(), {});
        ASSERT_TRUE(made) << made.error().message();
        auto accepted = guest.hub().runtime.block_on(contacts::accept(
            guest.device.hub(), account::Met{.how = 1}, made->to_text(), std::nullopt, true, true, true));
        ASSERT_TRUE(accepted) << contacts::message(accepted.error());
        const auto in = [](Person& p, const Key32& id) {
            const auto all = p.hub().core()->contacts();
            return std::ranges::any_of(all, [&](const auto& r) { return r.identity == id; });
        };
        ASSERT_TRUE(until([&] { return in(host, guest.id) && in(guest, host.id); }));
        // The exchange's session turns a contact's on both sides.
        const auto touching = [](Person& p, const Key32& id) {
            const auto all = p.hub().sessions->contacts_in_touch();
            return std::ranges::any_of(all, [&](const auto& t) { return t.first == id; });
        };
        ASSERT_TRUE(until([&] { return touching(host, guest.id) && touching(guest, host.id); }));
    }

    template <class R, class A>
    std::expected<R, std::string> ask(Person& p, const A& args) {
        return calls_people::ask_at<R>(clients, p.device.paths().socket, args);
    }
    template <class A>
    std::string done(Person& p, const A& args) {
        // Folds success and error text into one string, so a failed EXPECT_EQ against "done"
        // prints the hub's reason.
        auto r = ask<table::Done>(p, args);
        return r ? std::string("done") : r.error();
    }
    // Gives nullopt both when there is no call and when the request fails; state turns either into
    // an empty string.
    std::optional<table::Call> call(Person& p) {
        auto r = ask<table::CallReply>(p, table::CallArgs{});
        return r ? r->call : std::nullopt;
    }
    std::string state(Person& p) {
        const auto c = call(p);
        return c ? c->state : std::string();
    }
    bool shows(Person& p, const std::string& want) {
        // Each look is a new request to the hub, so a state that comes and goes between two looks
        // can be missed.
        return until([&] { return state(p) == want; });
    }
    std::string start_walk(Person& p) {
        table::CallStartArgs start;
        start.group = calls_people::id_ref(walk);
        return done(p, start);
    }

    // Declared ahead of the three people, so it is destroyed after them; TearDown therefore shuts
    // it down while the hubs still exist.
    velkaron_platform::runtime::Runtime clients{2, "group-clients"};
    Person a{"Alice", "group-a"};
    Person b{"Bob", "group-b"};
    Person c{"Carol", "group-c"};
    // All zero until SetUp has made the group; start_walk depends on it.
    Key32 walk{};
};

}  // namespace calls_walk

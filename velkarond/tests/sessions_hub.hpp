/*
 * Replaces what a sessions value depends on with fakes, so that a test can set the answers, drive
 * the sessions and then read back what they asked for. Calls to the peer book, the directory and
 * the hooks land in one Recorded value, while connects go to the scripted dialler. Spawned tasks
 * run on a runtime thread beside the test's own, which is why the callbacks that touch the records
 * lock its mutex. A test fills the scripts and answers first, as a task may read them as soon as
 * it is spawned.
 */
#pragma once
// A sessions value on a fake clock, a fake core and a scripted dialler,
// recording what it asks of the hub and of the peer book.

#include <atomic>
#include <deque>

#include "encoding/text.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace {

using velkarond::daemon::Sessions;

// Connect outcomes by (address port, carrier); every connect is recorded.
class FakeDialer final : public velkarond::daemon::Dialer {
  public:
    using Outcome = std::expected<SessionRef, velkaron_link::LinkError>;
    bool has_udp() const override { return udp; }
    std::optional<SocketAddr> listening() const override { return listen; }
    // Notes the call and picks its outcome under the lock, then waits or answers with the lock
    // released. The hybrid key is ignored, so a script cannot tell two peers at one port apart.
    asio::awaitable<Outcome> connect(SocketAddr addr, CarrierKind carrier,
                                     const velkaron_crypto::hybrid::HybridPublicKey&,
                                     std::optional<PeerClock::Duration> limit,
                                     velkaron_platform::watch::Receiver<bool> stop) override {
        // A copy of the script's function, so that it can run after the lock is released, even if
        // the test changes the script meanwhile.
        std::function<Outcome()> answer;
        bool wait = false;
        {
            // The block ends this lock before any co_await: a mutex held over a suspension would
            // block a test that reads the calls.
            std::lock_guard g(mutex);
            calls.push_back({addr, carrier, limit});
            auto it = script.find({addr.port, carrier});
            if (it != script.end()) answer = it->second;
            // Goes by port alone, whatever the carrier, and wins over the script: a port in both
            // sets waits and then times out, and its scripted answer is not run.
            wait = waiting.contains(addr.port);
        }
        if (wait) {
            // Holds until the connect task's stop flag turns true.
            while (!stop.get_and_update()) {
                // When no further change can come the loop ends as well, and the connect counts as
                // given up just as if it had been stopped.
                if (!co_await stop.changed()) break;
            }
            std::lock_guard g(mutex);
            ++gave_up;
            co_return std::unexpected(velkaron_link::LinkError::of(velkaron_link::LinkError::Kind::Timeout));
        }
        // An address and carrier without a script entry fail like a peer that does not answer, so
        // a test scripts only the connects it wants to succeed or to fail otherwise.
        if (!answer) co_return std::unexpected(velkaron_link::LinkError::of(velkaron_link::LinkError::Kind::Timeout));
        co_return answer();
    }
    std::vector<SessionRef> sessions() override {
        std::lock_guard g(mutex);
        return all;
    }
    void recheck_peers() override { ++rechecks; }

    struct Call {
        SocketAddr addr;
        CarrierKind carrier;
        std::optional<PeerClock::Duration> limit;
    };
    // Guards the script, the waiting ports, the calls, the session list and gave_up. The values
    // udp and listen are read without it, so set them before the sessions can ask.
    std::mutex mutex;
    bool udp = true;
    std::optional<SocketAddr> listen;
    // The function runs anew for each connect, so one entry can fail the first time and succeed
    // the next. The IP address plays no part in the key.
    std::map<std::pair<std::uint16_t, CarrierKind>, std::function<Outcome()>> script;
    std::set<std::uint16_t> waiting;
    std::vector<Call> calls;
    std::vector<SessionRef> all;
    int gave_up = 0;
    std::atomic<int> rechecks{0};
};

// Holds both directions: book, peers, resolves and not_due are answers that a test fills in, the
// rest is what the callbacks counted or appended, in order of arrival.
struct Recorded {
    std::mutex mutex;
    int bumps = 0;
    int counters = 0;
    int housekeeping = 0;
    int identity_changed = 0;
    int directory_updates = 0;
    int saves = 0;
    std::vector<std::pair<Key32, std::uint64_t>> tasks;
    std::vector<std::pair<Key32, SocketAddr>> learnt;
    std::vector<std::pair<Key32, SocketAddr>> added;
    std::vector<std::pair<std::string, std::string>> manual_set;
    std::vector<Key32> moved;
    std::map<Key32, velkarond::daemon::BookView> book;
    std::vector<std::string> peers;
    // A text missing here makes the lookup fail with nullopt, whereas an entry with an empty list
    // is a lookup that succeeded and found no address.
    std::map<std::string, std::vector<SocketAddr>> resolves;
    std::vector<std::string> looked_up;
    std::set<Key32> not_due;
    std::vector<Key32> unreadable_told;
    std::vector<Key32> caught_up;
};

class HubFixture : public ::testing::Test {
  public:
    HubFixture() { make(); }

    // Builds the sessions from the fixture's present clock, roster and dialler. A second call
    // replaces the sessions value but keeps the records, so counts go on from where they stood.
    void make() {
        velkarond::daemon::SessionDeps deps;
        // A plain pointer that owns nothing: rec is declared before sessions and runtime, so it is
        // destroyed after them.
        auto* r = &rec;
        deps.book_moved = [r](const Key32& d, const asio::ip::address&) {
            std::lock_guard g(r->mutex);
            r->moved.push_back(d);
            return true;
        };
        deps.book_add = [r](const Key32& d, const SocketAddr& a) {
            std::lock_guard g(r->mutex);
            r->added.emplace_back(d, a);
            return true;
        };
        deps.book_set_manual = [r](const std::string& t, const std::string& id) {
            std::lock_guard g(r->mutex);
            r->manual_set.emplace_back(t, id);
        };
        deps.book_view = [r](const Key32& d) {
            std::lock_guard g(r->mutex);
            auto it = r->book.find(d);
            return it == r->book.end() ? velkarond::daemon::BookView{} : it->second;
        };
        deps.book_at = [r](const SocketAddr& a) {
            std::lock_guard g(r->mutex);
            std::vector<std::string> ids;
            // Addresses are matched as text, so a book entry in a test must be spelled exactly as
            // socket_addr_text spells it, for example "[2001:db8::1]:4433".
            const std::string text = velkarond::socket_addr_text(a);
            for (const auto& [d, view] : r->book) {
                if (std::ranges::find(view.addrs, text) != view.addrs.end()) {
                    ids.push_back(velkaron_encoding::text::hex(d));
                }
            }
            return ids;
        };
        deps.save_book = [r] {
            std::lock_guard g(r->mutex);
            ++r->saves;
        };
        deps.learn_addr = [r](const Key32& d, const SocketAddr& a) {
            std::lock_guard g(r->mutex);
            r->learnt.emplace_back(d, a);
        };
        // The text is taken by value so that the coroutine has its own copy. The body has no
        // co_await, so the lock is never held over a suspension.
        deps.lookup = [r](std::string text) -> asio::awaitable<std::optional<std::vector<SocketAddr>>> {
            std::lock_guard g(r->mutex);
            r->looked_up.push_back(text);
            auto it = r->resolves.find(text);
            if (it == r->resolves.end()) co_return std::nullopt;
            co_return it->second;
        };
        // Remembers nothing: a failed lookup becomes an empty list and a successful one passes
        // through unchanged.
        deps.remembered = [](const std::filesystem::path&, const std::string&,
                             const std::optional<std::vector<SocketAddr>>& answer) {
            return answer.value_or(std::vector<SocketAddr>{});
        };
        deps.unreadable_closed = [r](const Key32& d, const Key32&, const CloseReason&) {
            std::lock_guard g(r->mutex);
            r->unreadable_told.push_back(d);
            return false;
        };
        deps.unreadable_due = [r](const Key32& d, const Key32&) {
            std::lock_guard g(r->mutex);
            return !r->not_due.contains(d);
        };
        deps.directory_update = [r](auto, auto) {
            std::lock_guard g(r->mutex);
            ++r->directory_updates;
        };
        deps.device_name = [](const Key32&) { return std::string("laptop"); };

        velkarond::daemon::SessionHooks hooks;
        hooks.bump = [r] {
            std::lock_guard g(r->mutex);
            ++r->bumps;
        };
        hooks.save_counters = [r] {
            std::lock_guard g(r->mutex);
            ++r->counters;
        };
        hooks.housekeeping = [r] {
            std::lock_guard g(r->mutex);
            ++r->housekeeping;
        };
        hooks.identity_changed = [r] {
            std::lock_guard g(r->mutex);
            ++r->identity_changed;
        };
        hooks.start_tasks = [r](const SessionRef& s, std::uint64_t serial, const PeerKind&) {
            std::lock_guard g(r->mutex);
            r->tasks.emplace_back(s->peer_key(), serial);
        };
        hooks.catch_up = [r](const SessionRef& s) {
            std::lock_guard g(r->mutex);
            r->caught_up.push_back(s->peer_key());
        };
        hooks.configured_peers = [r] {
            std::lock_guard g(r->mutex);
            return r->peers;
        };
        // Captures the fixture because the tokens live there and not in the records. They share
        // rec.mutex, so hold it when changing them while tasks run.
        hooks.token_of = [this](const velkarond::daemon::PeerSession& s) -> std::optional<velkarond::daemon::Token16> {
            std::lock_guard g(rec.mutex);
            if (auto it = tokens.find(s.peer_key()); it != tokens.end()) return it->second;
            return std::nullopt;
        };
        auto handle = runtime.handle();
        hooks.spawn = [handle](std::function<asio::awaitable<void>()> f) mutable {
            (void)handle.spawn(std::move(f));
        };
        sessions = std::make_shared<Sessions>(clock, roster, std::move(deps), std::move(hooks), dialer);
    }

    // Reads one counter under the lock, as in count(&Recorded::bumps).
    int count(int Recorded::*field) {
        std::lock_guard g(rec.mutex);
        return rec.*field;
    }

    FakeClock clock;
    std::shared_ptr<FakeRoster> roster = std::make_shared<FakeRoster>();
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
    Recorded rec;
    std::map<Key32, velkarond::daemon::Token16> tokens;
    std::shared_ptr<Sessions> sessions;
    // Last, so that its tasks stop before what they use goes.
    velkaron_platform::runtime::Runtime runtime{1, "sessions-test"};
};

}  // namespace

/*
 * SetUp wraps the server end of the pair and builds a service table whose callbacks read the
 * fixture's own fields; start_serving then spawns the stream server over both. A test opens
 * streams as the client and reads field 0 of the answer to learn which handler took the stream.
 * The fakes share one call log, and the sync and contact fakes one gate, so a test can park
 * handlers mid-call and count them. What the callbacks and fakes write while a test reads is
 * atomic or behind a mutex.
 */
#pragma once
// A stream server on one side of an in-memory session pair, its hub's
// answers scripted, fake handlers that count their calls, and a client on
// the other side that opens streams and reads what comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/message.hpp"
#include "link/tests/session_pair.hpp"
#include "platform/notify.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/stream_table.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = velkarond::net;
namespace peer = velkarond::daemon::peer;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;
using velkaron_link::session::Stream;
using velkarond::daemon::Key32;
using velkarond::daemon::PeerKind;
using velkarond::daemon::SessionRef;
using Bytes = std::vector<std::uint8_t>;

constexpr auto DEADLINE = 10s;

// The condition is tested before the clock, so one that already holds returns true even with a
// limit of zero. It runs on the caller's thread about every 2 ms, so it must be cheap and may only
// read state that is fit to share with the runtime's threads.
inline bool serve_eventually(const std::function<bool()>& done,
                             std::chrono::milliseconds limit = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The server's view of its session, with the admission the test wants.
class Scripted final : public velkarond::daemon::PeerSession {
  public:
    explicit Scripted(SessionRef inner) : inner_(std::move(inner)) {}
    Key32 peer_key() const override { return inner_->peer_key(); }
    std::optional<Key32> link_fingerprint() const override { return inner_->link_fingerprint(); }
    bool incoming() const override { return inner_->incoming(); }
    velkarond::daemon::Admission admission() const override {
        // Only the kind is replaced; the rest of the admission stays what the inner session
        // reports. The flag is read at each call, so flipping it acts on the next one.
        if (restoring) {
            velkarond::daemon::Admission a = inner_->admission();
            a.kind = velkarond::daemon::Admission::Kind::Open;
            return a;
        }
        return inner_->admission();
    }
    velkarond::daemon::CarrierKind carrier() const override { return inner_->carrier(); }
    bool is_relayed() const override { return inner_->is_relayed(); }
    std::optional<velkarond::daemon::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
    std::optional<velkarond::daemon::PeerIdentity> peer_identity() const override {
        return inner_->peer_identity();
    }
    bool is_closed() const override { return inner_->is_closed(); }
    std::optional<velkarond::daemon::CloseReason> close_reason() const override { return inner_->close_reason(); }
    void close(std::string text) override {
        {
            std::lock_guard l(mutex);
            closed_with = text;
        }
        inner_->close(std::move(text));
    }
    void abandon() override { inner_->abandon(); }
    void check() override { inner_->check(); }
    const velkaron_link::session::Session* link() const override { return inner_->link(); }

    // Empty until close() is called through this wrapper; a later close replaces the text.
    std::optional<std::string> closed_text() {
        std::lock_guard l(mutex);
        return closed_with;
    }

    std::atomic<bool> restoring{false};

  private:
    SessionRef inner_;
    std::mutex mutex;
    std::optional<std::string> closed_with;
};

// Every handler call, by name, with what it was given.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::size_t> limits;
    // Handlers that have entered but not yet passed the gate, sync and contacts together. Waiting
    // for it to reach 2 tells a test that two of them are parked.
    std::atomic<int> holding{0};

    void add(std::string name) {
        std::lock_guard l(mutex);
        names.push_back(std::move(name));
    }
    std::vector<std::string> all() {
        std::lock_guard l(mutex);
        return names;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard l(mutex);
        return static_cast<std::size_t>(std::ranges::count(names, name));
    }
};

// Handlers that answer each stream with a record naming them. `gate`, when
// closed, holds the sync and contact handlers until it opens.
struct Gate {
    std::atomic<bool> open{true};
    velkaron_platform::notify::NotifyAll changed;
    asio::awaitable<void> pass() {
        while (!open.load()) {
            auto l = changed.listen();
            // The second look covers a release() that falls between the loop's test and listen(),
            // whose notification this listener could miss.
            if (open.load()) break;
            co_await l.wait();
        }
    }
    void release() {
        // The flag is set before the notification: a waiter woken first could find the gate still
        // closed and go back to waiting with nothing left to wake it.
        open = true;
        changed.notify_all();
    }
};

// The name goes in field 0, where outcome() looks for it. The stream is taken by reference, so the
// caller must keep it alive until this completes; the fakes hold it in their own coroutine and
// await the answer there. A failed send returns its error without finishing the stream.
asio::awaitable<net::Done> answer_with(Stream& stream, const char* name) {
    auto sent = co_await stream.send_message(Value(Record().with(0, std::string_view(name))));
    if (!sent) co_return std::unexpected(velkarond::Error(sent.error().display()));
    stream.finish();
    co_return net::Done{};
}

struct FakeSync final : net::SyncService {
    std::shared_ptr<Heard> calls;
    std::shared_ptr<Gate> gate;
    std::atomic<int> catching_up{0};
    std::atomic<int> catch_ups{0};
    std::atomic<int> most_at_once{0};
    // Separate from `gate`, so catch-ups can be held while streams are answered, or the reverse.
    std::shared_ptr<Gate> catch_up_gate = std::make_shared<Gate>();

    asio::awaitable<net::Done> serve(SessionRef, Stream stream, PeerKind, std::size_t limit) override {
        {
            // Both lists grow under one lock, so a reader never sees the name without its limit.
            // Only sync calls add a limit, so the two lists do not share indexes once other
            // handlers have been called.
            std::lock_guard l(calls->mutex);
            calls->names.push_back("sync");
            calls->limits.push_back(limit);
        }
        ++calls->holding;
        co_await gate->pass();
        --calls->holding;
        co_return co_await answer_with(stream, "sync");
    }
    asio::awaitable<void> sync_all(SessionRef) override {
        ++catch_ups;
        const int now = ++catching_up;
        int seen = most_at_once.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once the stored value is at least `now`: if the call that counted 2 stores first, the
        // call that counted 1 sees 2 and leaves it.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        co_await catch_up_gate->pass();
        --catching_up;
    }
};

struct FakeContacts final : net::Contacts {
    std::shared_ptr<Heard> calls;
    std::shared_ptr<Gate> gate;
    asio::awaitable<net::Done> serve(SessionRef, Stream stream) override {
        calls->add("contacts");
        ++calls->holding;
        co_await gate->pass();
        --calls->holding;
        co_return co_await answer_with(stream, "contacts");
    }
};

struct FakeCalls final : net::Calls {
    std::shared_ptr<Heard> calls;
    asio::awaitable<net::Done> serve(SessionRef, Stream stream, Value) override {
        calls->add("calls");
        co_return co_await answer_with(stream, "calls");
    }
};

struct FakeClipboard final : net::Clipboard {
    std::shared_ptr<Heard> calls;
    // Any text value is a clip and nothing else is, so a test picks the branch by the type of
    // value it sends.
    bool is_clip(const Value& v) override { return v.is_text(); }
    void take(const SessionRef&, const Value&) override { calls->add("clipboard"); }
};

struct FakeMailbox final : net::Mailbox {
    std::shared_ptr<Heard> calls;
    asio::awaitable<Record> answer(SessionRef, Record) override {
        calls->add("mailbox");
        co_return Record().with(0, std::string_view("mailbox"));
    }
};

struct FakeProofs final : net::HostProofs {
    std::shared_ptr<Heard> calls;
    std::function<void()> on_proof;
    std::optional<Key32> prove(const SessionRef&, const Record& proof) override {
        calls->add("prove");
        const auto* key = proof.get(1);
        // Only the shape is checked: field 1 must be a byte string of exactly 32 bytes. A missing
        // field, a text or 31 bytes is refused, though the call is still logged.
        if (!key || !key->as_bytes() || key->as_bytes()->size() != 32) return std::nullopt;
        // Runs before the id is returned, so is_proven already answers true when the caller gets
        // it.
        if (on_proof) on_proof();
        Key32 id{};
        id.fill(0x1d);
        return id;
    }
};

// The server side of a session pair, serving with fakes.
class ServeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        pair.start();
        ASSERT_TRUE(pair.established());
        server = std::make_shared<Scripted>(velkarond::daemon::link_session(pair.b()));
        services = make_services();
    }
    void TearDown() override {
        client().close("test over");
        pair.b().close("test over");
        // The callbacks in `services` capture the fixture, so give the server up to 3 s to report
        // its session closed before the members go away. Zero means no close was seen yet; a test
        // that never started serving does not wait.
        serve_eventually([&] { return closed_serial.load() != 0 || !serving; }, 3000ms);
    }

    // The fakes copy the `calls` and `gate` pointers here, so giving the fixture a new gate later
    // would not reach them; open or close the existing one instead.
    std::shared_ptr<net::Services> make_services() {
        auto s = std::make_shared<net::Services>();
        s->runtime = pair.rt.handle();
        // The kind is looked up at each call rather than captured, so set_kind also acts on a
        // server that is already running.
        s->classify = [this](const velkarond::daemon::PeerSession&) { return kind_now(); };
        s->session_kind = [this](const Key32&) -> std::optional<PeerKind> { return kind_now(); };
        s->session_closed = [this](const Key32&, std::uint64_t serial) { closed_serial = serial; };
        s->is_proven = [this](const Key32&) { return proven.load(); };
        s->token_of = [this](const velkarond::daemon::PeerSession&) -> std::optional<velkarond::daemon::Token16> {
            const PeerKind now = kind_now();
            if (const auto* t = std::get_if<peer::Token>(&now)) return t->token;
            return std::nullopt;
        };
        s->helps = [] { return true; };
        auto sync = std::make_shared<FakeSync>();
        sync->calls = calls;
        sync->gate = gate;
        this->sync = sync;
        s->sync = sync;
        auto contacts = std::make_shared<FakeContacts>();
        contacts->calls = calls;
        contacts->gate = gate;
        s->contacts = contacts;
        auto c = std::make_shared<FakeCalls>();
        c->calls = calls;
        s->calls = c;
        auto clip = std::make_shared<FakeClipboard>();
        clip->calls = calls;
        s->clipboard = clip;
        auto mail = std::make_shared<FakeMailbox>();
        mail->calls = calls;
        s->mailbox = mail;
        auto proofs = std::make_shared<FakeProofs>();
        proofs->calls = calls;
        proofs->on_proof = [this] { proven = true; };
        s->proofs = proofs;
        return s;
    }

    PeerKind kind_now() {
        std::lock_guard l(kind_mutex);
        return kind;
    }
    void set_kind(PeerKind k) {
        std::lock_guard l(kind_mutex);
        kind = std::move(k);
    }

    void start_serving() {
        serving = true;
        // The server shares this table rather than getting a copy, and its plain fields have no
        // lock, so set them before this call.
        std::shared_ptr<const net::Services> s = services;
        (void)pair.rt.handle().spawn(net::serve(s, SessionRef(server), 7));
    }

    velkaron_link::session::Session client() { return pair.a(); }

    Stream open(Service service) {
        auto s = client().open_stream(service, Priority::Interactive);
        // Throws because the ASSERT macros need a function returning void; GoogleTest reports the
        // exception as a failure of the test.
        if (!s) throw std::runtime_error("cannot open a stream");
        return std::move(*s);
    }
    Stream open_core(std::uint64_t n) { return open(Service::core_service(n)); }

    void send(Stream& s, const Value& v) {
        auto r = pair.run(s.send_message(v));
        if (!r) throw std::runtime_error("send failed: " + r.error().display());
    }

    // What came back on a stream: a record, its clean end, its reset by
    // the server, or nothing before the deadline.
    struct Back {
        enum class Kind { Message, Ended, Reset, Failed, Nothing } kind = Kind::Nothing;
        std::optional<Value> value;
    };
    Back back(Stream& s, std::chrono::steady_clock::duration limit = DEADLINE) {
        // The result is peeled in layers: no outer value is the timeout, no value inside it a
        // receive error, and an empty optional inside that the clean end of the stream. Messages
        // may be up to 1 << 20 = 1048576 bytes.
        auto r = pair.run(velkaron_platform::timer::timeout(limit, s.recv_message_max(1 << 20)));
        Back b;
        if (!r) return b;
        if (!*r) {
            b.kind = s.reset_by_peer() ? Back::Kind::Reset : Back::Kind::Failed;
            return b;
        }
        if (!**r) {
            b.kind = Back::Kind::Ended;
            return b;
        }
        b.kind = Back::Kind::Message;
        b.value = std::move(***r);
        return b;
    }
    // The name of the handler that answered, "reset", "ended" or "failed".
    std::string outcome(Stream& s) {
        auto b = back(s);
        switch (b.kind) {
            case Back::Kind::Message: {
                // A message that is no record gives "message ?", and a record without text in
                // field 0 is printed whole, so a failed comparison shows what came.
                const auto* r = b.value->as_record();
                const auto* name = r ? r->get(0) : nullptr;
                if (name && name->as_text()) return *name->as_text();
                return "message " + (r ? r->to_string() : std::string("?"));
            }
            case Back::Kind::Ended: return "ended";
            case Back::Kind::Reset: return "reset";
            case Back::Kind::Failed: return "failed";
            case Back::Kind::Nothing: return "nothing";
        }
        return "?";
    }

    // Declared first so that it is destroyed last: the session wrapper and the service table below
    // are built on its session and its runtime.
    velkaron_link::testing::Net pair;
    std::shared_ptr<Scripted> server;
    std::shared_ptr<Heard> calls = std::make_shared<Heard>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<FakeSync> sync;
    std::shared_ptr<net::Services> services;
    std::atomic<std::uint64_t> closed_serial{0};
    std::atomic<bool> proven{false};
    bool serving = false;
    std::mutex kind_mutex;
    PeerKind kind = peer::Own{};
};

// A bytes value whose message is exactly `size` bytes long.
inline Value sized(std::size_t size) {
    // The encoding adds its own bytes to the payload, so the search walks down from `size` until
    // the total fits. A size that no payload reaches, such as 0, throws.
    for (std::size_t n = size; n > 0; --n) {
        Value v(Bytes(n, 0x61));
        if (v.encoded_len() == size) return v;
    }
    throw std::runtime_error("no such size");
}

}  // namespace

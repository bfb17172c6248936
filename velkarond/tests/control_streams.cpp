// The watch and call-media streams on a running hub: the first "changed"
// event, coalesced changes, kept events for one window only, the window
// counts, the end at stop; call-media against a test call.

#include <mutex>

#include "velkarond/control/calls.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

using ControlStreams = ControlHub;

using velkaron_interface::table::Event;
using velkaron_interface::typed::stream_record;

// The flag has three forms: true asks as a window, false as a plain watcher, and nullopt leaves
// the field out of the request.
Bytes watch_request(std::optional<bool> window) {
    table::WatchArgs a;
    a.window = window;
    return request(a);
}

// An event that the tests can tell apart by its name; the identity is only a filler.
Event reached(const std::string& name) {
    table::Reached r;
    r.identity.fill(1);
    r.name = name;
    return Event(r);
}

// The kind and the record of a stream message.
std::pair<std::uint64_t, velkaron_encoding::value::Record> streamed(const Bytes& m) {
    // An unreadable message throws, so the helpers built on this never work on half a record.
    auto r = stream_record(m);
    if (!r) throw std::runtime_error(r.error());
    return {r->kind, std::move(r->record)};
}

// Expects a "changed" event, kind 1, and returns the counter it carries in field 1. Tests also
// call it just to take that event off the stream and to fail if another kind comes first.
std::uint64_t seq_of(const Bytes& m) {
    auto [kind, record] = streamed(m);
    EXPECT_EQ(1u, kind);
    return static_cast<std::uint64_t>(record.get(1)->as_int()->get());
}

// Expects a told event, kind 2, and returns the name from field 2.
std::string reached_name(const Bytes& m) {
    auto [kind, record] = streamed(m);
    EXPECT_EQ(2u, kind);
    return *record.get(2)->as_text();
}

TEST_F(ControlStreams, AWatchStartsWithOneChangedAndCoalescesABurst) {
    // Moves the counter before anyone watches, so the first event has to carry the current number
    // and not a fixed start value.
    hub->bump();
    auto c = client();
    EXPECT_EQ(Replied{}, ask(c, watch_request(std::nullopt)));
    const auto first = seq_of(message(c));
    EXPECT_EQ(hub->changes.get(), first);
    for (int i = 0; i < 5; ++i) hub->bump();
    // Five changes are expected as one event with the latest number: after a first of 1 the next
    // message says 6.
    EXPECT_EQ(first + 5, seq_of(message(c)));
    // Requests are dropped unread; the next message is the event told.
    send(c, request<table::HelloArgs>());
    hub->tell(reached("after"));
    EXPECT_EQ("after", reached_name(message(c)));
}

TEST_F(ControlStreams, KeptEventsGoToTheFirstWindowOnlyBeforeItsFirstChanged) {
    // No window is open yet, so these events are kept, but only the newest 64. Of e0 to e69 the
    // first six are dropped and e6 is the oldest left.
    for (int i = 0; i < 70; ++i) hub->tell(reached("e" + std::to_string(i)));
    auto plain = client();
    EXPECT_EQ(Replied{}, ask(plain, watch_request(false)));
    // A plain watcher gets its "changed" at once. A kept event arriving here would have kind 2 and
    // fail the check, so this also shows that plain watchers do not use up the kept events.
    seq_of(message(plain));

    // Held in an optional so that the connection can be closed in the middle of the test by
    // reset().
    std::optional<transport::Halves> first(client());
    EXPECT_EQ(Replied{}, ask(*first, watch_request(true)));
    // The kept events come oldest first and before the "changed" event, which is read just after
    // the loop.
    for (int i = 6; i < 70; ++i) EXPECT_EQ("e" + std::to_string(i), reached_name(message(*first)));
    seq_of(message(*first));
    EXPECT_EQ(1u, hub->bluetooth_windows.load());

    std::optional<transport::Halves> second(client());
    EXPECT_EQ(Replied{}, ask(*second, watch_request(true)));
    seq_of(message(*second));  // none kept for it
    {
        // The hub's own threads use this state too, hence the lock. The block ends it before the
        // next tell and before the waits on the streams.
        std::lock_guard g(hub->watch_mutex);
        EXPECT_EQ(2u, hub->kept.windows);
        EXPECT_TRUE(hub->kept.events.empty());
    }
    // Told while windows are open: everyone sees it, nothing is kept.
    hub->tell(reached("live"));
    EXPECT_EQ("live", reached_name(message(plain)));
    EXPECT_EQ("live", reached_name(message(*first)));
    EXPECT_EQ("live", reached_name(message(*second)));

    first.reset();
    second.reset();
    // The hub notices a closed connection in its own time, so the counts are waited for. Both must
    // fall to zero, or the hub would go on believing that a window is open.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(hub->watch_mutex);
        return hub->kept.windows == 0 && hub->bluetooth_windows.load() == 0;
    }));
    // The plain watcher is still connected but does not count as a window, so the event is kept
    // for the next one.
    hub->tell(reached("kept again"));
    std::lock_guard g(hub->watch_mutex);
    EXPECT_EQ(1u, hub->kept.events.size());
}

TEST_F(ControlStreams, TheStopSignalEndsAWatch) {
    auto c = client();
    EXPECT_EQ(Replied{}, ask(c, watch_request(true)));
    // Taking the first event off leaves only the end of the stream for ended() to find.
    seq_of(message(c));
    hub->stop();
    EXPECT_TRUE(ended(c));
}

// A call service that records what the stream asks of it.
class TestCall final : public velkarond::calls::Service {
  public:
    // No group call, so the tests see just the one-to-one media path.
    std::optional<velkarond::calls::CallId> group_call() override { return std::nullopt; }
    void reset_group_pictures(const velkarond::calls::CallId&, bool) override { note("reset"); }
    void say_asks(const velkarond::calls::CallId&, velkarond::calls::Asks) override { note("asks"); }
    void send_audio(Bytes payload) override {
        note("audio " + std::string(payload.begin(), payload.end()));
    }
    void send_frame(const velkarond::calls::Format&, Bytes payload,
                    std::optional<std::uint64_t> size) override {
        // A missing size is written as "-", so the notes can tell it from a size of 0.
        note("frame " + std::string(payload.begin(), payload.end()) + " " +
             (size ? std::to_string(*size) : "-"));
    }
    void window_key(const velkarond::calls::Short&, std::uint64_t size) override {
        note("key " + std::to_string(size));
    }
    void set_level(const velkarond::calls::Short&, std::uint8_t level) override {
        note("level " + std::to_string(level));
    }
    void set_viewport(std::uint16_t w, std::uint16_t h) override {
        note("viewport " + std::to_string(w) + "x" + std::to_string(h));
    }
    void send_camera(bool on) override { note(on ? "camera on" : "camera off"); }
    // Needs the co_return to be a coroutine; the note is made when the hub awaits it, not when it
    // is called.
    asio::awaitable<void> take_video_if_camera() override {
        note("video");
        co_return;
    }

    // Returns a copy taken under the lock, because the hub adds notes from its own threads while
    // the test reads.
    std::vector<std::string> notes() {
        std::lock_guard g(mutex_);
        return notes_;
    }
    // Matches a whole note and not a part of one. It is meant for polling with eventually().
    bool noted(const std::string& what) {
        auto n = notes();
        return std::find(n.begin(), n.end(), what) != n.end();
    }

  private:
    void note(std::string s) {
        std::lock_guard g(mutex_);
        notes_.push_back(std::move(s));
    }
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

// Ids made from different bytes differ, so a small number is enough to name a call in these tests.
velkarond::calls::CallId call_id(std::uint8_t b) {
    velkarond::calls::CallId id;
    id.fill(b);
    return id;
}

using velkaron_encoding::value::Value;
// Short makers for unsigned, bytes and text values, which keep the tables of frames below
// readable.
Value U(std::uint64_t v) { return Value(v); }
Value B(Bytes v) { return Value(std::move(v)); }
Value T(std::string v) { return Value(std::move(v)); }

// A client frame as a record: {0: kind, then the fields given}.
Bytes frame(std::uint64_t kind, std::vector<std::pair<std::uint64_t, Value>> fields) {
    velkaron_encoding::value::Record r;
    r.insert(0, U(kind));
    // The fields are taken by value, so their values can be moved into the record.
    for (auto& [k, v] : fields) r.insert(k, std::move(v));
    return r.encode();
}

class ControlHubCall : public ControlHub {
  protected:
    // The base fixture comes first because it makes the hub. The call with id 7 is in place before
    // any client connects, so a media stream finds it at once.
    void SetUp() override {
        ControlHub::SetUp();
        calls->call = velkarond::calls::Call{call_id(7)};
        hub->calls = calls;
    }
    std::shared_ptr<TestCall> calls = std::make_shared<TestCall>();
};

// Uses the plain fixture, which sets no call. The refusal is followed by the end of the
// connection, not by a wait for a call to begin.
TEST_F(ControlStreams, CallMediaWithoutACallSaysSoAndEnds) {
    auto c = client();
    EXPECT_EQ((Replied{1, "there is no call"}), ask(c, request<table::CallMediaArgs>()));
    EXPECT_TRUE(ended(c));
}

TEST_F(ControlHubCall, ItemsOfTheCallReachTheClientAndOthersAreDropped) {
    using namespace velkarond::calls;
    auto c = client();
    EXPECT_EQ(Replied{}, ask(c, request<table::CallMediaArgs>()));
    // The item of call 8 goes first, so if it were not dropped it would be the message read next,
    // and 'x' would arrive in place of 'a'.
    calls->voice.send(Voice{call_id(8), std::nullopt, {'x'}});
    calls->voice.send(Voice{call_id(7), std::nullopt, {'a'}});
    auto [kind, record] = streamed(message(c));
    EXPECT_EQ(1u, kind);
    EXPECT_EQ(Bytes{'a'}, *record.get(1)->as_bytes());

    calls->wanted.send(Want{call_id(8), true, true, std::nullopt});
    // The optional third value is left out, so field 3 must be missing from the record and not be
    // sent as a zero, while the 9 arrives in field 4.
    calls->wanted.send(Want{call_id(7), false, false, 9});
    std::tie(kind, record) = streamed(message(c));
    EXPECT_EQ(6u, kind);
    EXPECT_EQ(9, record.get(4)->as_int()->get());
    EXPECT_EQ(nullptr, record.get(3));

    // Every kind of item is read before the next is sent, so the test relies on no order between
    // the separate channels.
    calls->viewports.send(Viewport{call_id(7), std::nullopt, 640, 480});
    std::tie(kind, record) = streamed(message(c));
    EXPECT_EQ(3u, kind);
    EXPECT_EQ(640, record.get(1)->as_int()->get());

    // A picture too large for a message is dropped; the stream goes on.
    calls->pictures.send(Shown{call_id(7), Bytes(transport::LIMIT, 1), {}, std::nullopt, 1});
    calls->pictures.send(Shown{call_id(7), Bytes{'p'}, {}, std::nullopt, 2});
    std::tie(kind, record) = streamed(message(c));
    EXPECT_EQ(2u, kind);
    EXPECT_EQ(Bytes{'p'}, *record.get(1)->as_bytes());
}

TEST_F(ControlHubCall, ClientFramesReachTheCallAsTheirFieldsAllow) {
    std::optional<transport::Halves> c(client());
    EXPECT_EQ(Replied{}, ask(*c, request<table::CallMediaArgs>()));
    // Eight bytes stand for the sender in the frames that have to name one.
    const Bytes from(8, 3);
    // Read before any frame is sent, for the comparison at the end.
    const auto changes = hub->changes.get();
    // Viewports with a side of 0 or above 65535 are dropped, and 65535x1 just fits. A level of 300
    // and sizes of 1000 and 500 are cut to 255. Frames that lack a needed field, hold the wrong
    // type, have an unknown kind or do not decode leave no note, and none of them ends the stream.
    const std::vector<Bytes> frames = {
        frame(3, {{1, U(0)}, {2, U(10)}}),
        frame(3, {{1, U(65536)}, {2, U(10)}}),
        frame(3, {{1, U(65535)}, {2, U(1)}}),
        frame(4, {{1, U(300)}, {3, B(from)}}),
        frame(4, {{1, U(300)}}),
        frame(6, {{3, B(from)}, {4, U(1000)}}),
        frame(1, {{1, T("t")}}),
        frame(2, {{1, B(Bytes{'f'})}}),
        frame(2, {{1, B(Bytes{'f'})}, {2, B(Bytes(32, 0))}, {4, U(500)}}),
        frame(5, {{1, U(1)}, {2, U(1)}}),
        frame(99, {}),
        Bytes{0xff},
        frame(7, {{1, U(1)}}),
        frame(1, {{1, B(Bytes{'z'})}}),
    };
    for (const auto& f : frames) send(*c, f);
    // Frames are handled in order, so once the last one is noted all the earlier ones are done.
    // Only then does the exact list prove that the dropped frames left nothing behind.
    ASSERT_TRUE(eventually([&] { return calls->noted("audio z"); }));
    EXPECT_EQ((std::vector<std::string>{"viewport 65535x1", "level 255", "key 255", "frame f 255",
                                        "camera on", "video", "audio z"}),
              calls->notes());
    // Fourteen frames move the counter by one only, so media traffic does not wake every watcher.
    EXPECT_EQ(changes + 1, hub->changes.get());
    {
        // The block releases the lock before the client leaves, since the hub has to change the
        // camera flag after that.
        std::lock_guard g(calls->call_mutex);
        EXPECT_TRUE(calls->call->camera);
    }
    // The client leaves: its camera goes with it.
    c.reset();
    // The hub sees the closed connection in its own time, so the note is waited for.
    ASSERT_TRUE(eventually([&] { return calls->noted("camera off"); }));
    std::lock_guard g(calls->call_mutex);
    EXPECT_FALSE(calls->call->camera);
}

TEST_F(ControlHubCall, TheEndOfTheCallEndsTheStream) {
    auto c = client();
    EXPECT_EQ(Replied{}, ask(c, request<table::CallMediaArgs>()));
    {
        std::lock_guard g(calls->call_mutex);
        // Set directly, without a client frame, to check that the end of the stream clears the
        // flag however it came to be on.
        calls->call->camera = true;
        calls->call->id = call_id(9);  // another call took its place
    }
    // Changing the id wakes nobody; the bump makes the stream look at the call again and find that
    // its own is gone.
    hub->bump();
    EXPECT_TRUE(ended(c));
    ASSERT_TRUE(eventually([&] { return calls->noted("camera off"); }));
    std::lock_guard g(calls->call_mutex);
    EXPECT_FALSE(calls->call->camera);
}

}  // namespace

// The hub's call state: recent ids, the formats an answer takes, a call's
// finishing, forgetting and going live on a started hub, the group counts,
// and signals sent over a pair of link sessions.

#include <gtest/gtest.h>

#include "link/tests/session_pair.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/mesh_names.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace calls_state_tests {

using namespace velkarond::calls;
using namespace std::chrono_literals;
using mesh_names::filled;
using velkarond::calls::Asks;
using velkarond::calls::Bytes;
using velkarond::calls::Call;
using velkarond::calls::CallId;
using velkarond::calls::Camera;
using velkarond::calls::Format;
using velkarond::calls::Formats;
using velkarond::calls::Group;
using velkarond::calls::Key32;
using velkarond::calls::Recent;
using velkarond::calls::Service;
using velkarond::calls::Short;
using velkarond::calls::Signal;
using velkarond::calls::State;
using velkarond::calls::Switch;
namespace mesh = velkarond::mesh;

// Makes the abstract Service concrete with senders that do nothing. The state under test, such as
// the slot, the group table and the last ended call, lives in the base, so the free functions work
// on it as usual.
class Calls final : public Service {
  public:
    std::optional<CallId> group_call() override { return std::nullopt; }
    void reset_group_pictures(const CallId&, bool) override {}
    void say_asks(const CallId&, Asks) override {}
    void send_audio(Bytes) override {}
    void send_frame(const Format&, Bytes, std::optional<std::uint64_t>) override {}
    void window_key(const Short&, std::uint64_t) override {}
    void set_level(const Short&, std::uint8_t) override {}
    void set_viewport(std::uint16_t, std::uint16_t) override {}
    void send_camera(bool) override {}
    // The co_return is what makes this a coroutine. It finishes as soon as it is awaited; an empty
    // body would leave the function without the awaitable it must return.
    asio::awaitable<void> take_video_if_camera() override { co_return; }
};

TEST(CallRecent, TheSixtyFifthIdPushesTheFirstOut) {
    Recent list;
    // remember answers whether the id was already held, and adds it if not, so each of these 64
    // new ids gives false.
    for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(remember(list, filled<CallId>(i)));
    // Seeing an id again does not move it to the back: 0 stays in front and is still the next to
    // go.
    EXPECT_TRUE(remember(list, filled<CallId>(0)));
    EXPECT_EQ(list.ids.size(), 64u);
    EXPECT_EQ(list.ids.front(), filled<CallId>(0));
    // The list is full at 64, so adding 64 drops 0 from the front and the size stays the same.
    EXPECT_FALSE(remember(list, filled<CallId>(64)));
    EXPECT_EQ(list.ids.size(), 64u);
    EXPECT_EQ(list.ids.front(), filled<CallId>(1));
    EXPECT_FALSE(remember(list, filled<CallId>(0)));  // forgotten, so new again
}

TEST(CallFormats, WithVideoOnlyWhenTheCameraIsOnAndVideoWasOffered) {
    // Video is added only when the camera is on and the offer holds video; otherwise the chosen
    // list passes through, and a missing list stays missing. When video is added to no list, voice
    // comes first, even if the offer had video first.
    const struct {
        const char* what;
        bool camera;
        std::optional<Formats> offered;
        std::optional<Formats> chosen;
        std::optional<Formats> taken;
    } cases[] = {
        {"camera off", false, Formats{voice(), video()}, Formats{voice()}, Formats{voice()}},
        {"camera off, no list", false, Formats{voice(), video()}, std::nullopt, std::nullopt},
        {"no video offered", true, Formats{voice()}, std::nullopt, std::nullopt},
        {"no offer at all", true, std::nullopt, Formats{voice()}, Formats{voice()}},
        {"video added", true, Formats{voice(), video()}, Formats{voice()}, Formats{voice(), video()}},
        {"no list becomes voice then video", true, Formats{video(), voice()}, std::nullopt,
         Formats{voice(), video()}},
    };
    for (const auto& c : cases) {
        auto call = Call::make(filled<CallId>(1), filled<Key32>(2), "Ann", filled<Key32>(3), State::ringing, {});
        call.camera = c.camera;
        call.offered = c.offered;
        EXPECT_EQ(with_video(call, c.chosen), c.taken) << c.what;
    }
}

TEST(CallGroups, PeopleSomeoneOnCarriedAndDeviceKeys) {
    // A fixed time is handed to each function, so ages are exact and no row has to wait.
    const auto now = mesh::Clock::time_point(1000s);
    const auto link = filled<mesh::LinkKey>(1);
    const auto other = filled<mesh::Id>(2);
    // Having people needs an own voice, plus either another voice heard or a person's link once
    // the first ringing is over. Someone being on is wider: an own voice past the first ringing is
    // enough, and so is another voice heard, even on a call that is only carried.
    const struct {
        const char* what;
        bool own;
        bool ringing_first;
        bool person_link;
        bool heard;
        bool people;
        bool someone;
    } cases[] = {
        {"alone, ringing first", true, true, false, false, false, false},
        {"alone, not ringing first", true, false, false, false, false, true},
        {"with a person's link", true, false, true, false, true, true},
        {"a person's link while ringing first", true, true, true, false, false, false},
        {"another heard", true, true, false, true, true, true},
        {"carrying, another heard", false, false, true, true, false, true},
        {"carrying, nobody heard", false, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        Group g;
        g.tree = mesh::Tree::make(c.own ? std::optional(filled<mesh::Id>(9)) : std::nullopt);
        g.ringing_first = c.ringing_first;
        if (c.person_link) g.tree.add_link(link, true, now);
        // A voice last heard eleven seconds ago still counts as present.
        if (c.heard) g.tree.heard[other] = now - 11s;
        EXPECT_EQ(has_people(g, now), c.people) << c.what;
        EXPECT_EQ(someone_on(g, now), c.someone) << c.what;
    }
    Calls service;
    groups(service, [&](GroupTable& t) {
        t[filled<CallId>(1)].tree = mesh::Tree::make(filled<mesh::Id>(9));
        t[filled<CallId>(2)];
        t[filled<CallId>(3)].switch_to = Switch{now, other};
        t[filled<CallId>(4)];
    });
    // Of the four entries, the first has an own voice and the third is switching to another call,
    // so neither counts. The two plain ones, made just by indexing the table, do.
    EXPECT_EQ(carried(service), 2u);

    const auto key = [](std::uint8_t b) {
        // A key made from a fixed seed is the same every time, so key(1) can be built again below
        // and compare equal.
        return velkaron_crypto::sign::SigningKey::from_seed(filled<std::array<std::uint8_t, 32>>(b)).public_key();
    };
    // Checked before member_devices is set: with no lookup in place, the answer is an empty map
    // and not a failed call.
    EXPECT_TRUE(device_keys(service, filled<Key32>(5)).empty());
    service.member_devices = [&](const Key32&) { return std::vector<mesh::DeviceKey>{key(1), key(2), key(1)}; };
    const auto keys = device_keys(service, filled<Key32>(5));
    // The map is keyed by the voice id derived from each device key, so the device listed twice
    // ends up as one entry.
    EXPECT_EQ(keys, (std::map<mesh::Id, mesh::DeviceKey>{{mesh::voice_of(key(1)), key(1)},
                                                         {mesh::voice_of(key(2)), key(2)}}));
    Camera camera{true, now};
    // The twelve seconds exclude their end: at 11.999 s the camera still counts as on, at exactly
    // 12 s it does not. One said to be off is off at once, whatever its age.
    EXPECT_TRUE(camera.on(now + 11999ms));
    EXPECT_FALSE(camera.on(now + 12s));
    EXPECT_FALSE((Camera{false, now}.on(now)));
}

class CallHub : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        // Put in place only after the hub has started. From here on the hub and the test share one
        // service object, so what a function changes through the hub can be read back directly.
        hub->calls = service;
    }
    void TearDown() override { stop_hub(hub, runtime); }
    Call one_to_one(std::uint8_t id, State state) {
        return Call::make(filled<CallId>(id), filled<Key32>(0x21), "Ann", filled<Key32>(3), state, {});
    }
    std::optional<velkaron_interface::table::CallEnded> ended() {
        return last_ended(*service, [](const auto& e) { return e; });
    }

    // The order of these members matters. paths is built from dir, so dir comes first. Destruction
    // runs backwards, so the test's references to the service and hub go before the runtime and
    // the folder.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "calls-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    std::shared_ptr<Calls> service = std::make_shared<Calls>();
};

TEST_F(CallHub, FinishedKeepsTheEndedCallAndTellsTheClient) {
    // This call is never put in the slot: finished works on the call it is given, and taking it
    // out of the slot is the job of forget.
    auto call = one_to_one(1, State::live);
    // Subscribed before the call ends, so the watch can show the change that finished makes.
    auto ended_watch = call.ended.subscribe();
    const auto before = hub->changes.get();
    finished(*hub, call, End::over);
    EXPECT_TRUE(ended_watch.get());
    EXPECT_GT(hub->changes.get(), before);
    const auto e = ended();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->how, "over");
    EXPECT_EQ(e->id, filled<CallId>(1));
    EXPECT_EQ(e->name, "Ann");
    // All bytes of the person's key are equal here, so this cannot show which of them the short
    // form takes. The group test further down checks that with a real id.
    EXPECT_EQ(e->who, filled<Short>(0x21));
    EXPECT_FALSE(e->group);
    // A missing time turns into 0 and fails the check, so this covers both that a time is set and
    // that it is plausible.
    EXPECT_GT(e->at.value_or(0), 1'600'000'000'000u);

    // A group call names its group; with no such group held here, no note is kept.
    auto group = one_to_one(2, State::live);
    group.group = true;
    finished(*hub, group, End::missed);
    // The group named here is the call's third key, 3, and not the person's 0x21. For a one-to-one
    // call the same field stays empty, as checked above.
    EXPECT_EQ(ended()->group, std::optional(filled<Key32>(3)));
    EXPECT_EQ(ended()->how, "missed");
    EXPECT_FALSE(hub->core()->last_call_typed(filled<Key32>(3)));
}

TEST_F(CallHub, ForgetTakesOnlyTheCallOfItsIdAndLiveNowOnlyACallingOne) {
    lock(*service, [&](auto& slot) { slot = one_to_one(1, State::calling); });
    const auto before = hub->changes.get();
    // The slot holds call 1, so ending call 2 must do nothing: the call stays, no ending is
    // recorded and clients are not told of a change.
    forget(*hub, filled<CallId>(2), End::cancelled);
    EXPECT_TRUE(lock(*service, [](const auto& slot) { return slot.has_value(); }));
    EXPECT_FALSE(ended());
    EXPECT_EQ(hub->changes.get(), before);

    live_now(*hub, filled<CallId>(2));
    EXPECT_EQ(lock(*service, [](const auto& slot) { return slot->state; }), State::calling);
    live_now(*hub, filled<CallId>(1));
    EXPECT_EQ(lock(*service, [](const auto& slot) { return slot->state; }), State::live);
    // Going live also stamps the time, and raises the change count so that clients look again.
    EXPECT_TRUE(lock(*service, [](const auto& slot) { return slot->live_since.has_value(); }));
    EXPECT_GT(hub->changes.get(), before);

    lock(*service, [&](auto& slot) { slot->state = State::ringing; });
    // Read afresh, because going live has just raised the count. Writing the state straight into
    // the slot, as above, does not touch it.
    const auto ringing = hub->changes.get();
    live_now(*hub, filled<CallId>(1));
    // The id matches this time, so it is the state alone that stops the ringing call from going
    // live.
    EXPECT_EQ(lock(*service, [](const auto& slot) { return slot->state; }), State::ringing);
    EXPECT_EQ(hub->changes.get(), ringing);

    // Forgetting checks the id and not the state, so a ringing call is taken out just as a calling
    // one would be.
    forget(*hub, filled<CallId>(1), End::cancelled);
    EXPECT_FALSE(lock(*service, [](const auto& slot) { return slot.has_value(); }));
    EXPECT_EQ(ended()->how, "cancelled");
}

class CallGroupHub : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        if (HasFatalFailure()) return;
        hub->calls = service;
    }
    std::shared_ptr<Calls> service = std::make_shared<Calls>();
};

TEST_F(CallGroupHub, AFinishedGroupCallIsNotedOnTheGroupAndReadBack) {
    Key32 group{};
    {
        // The handle on the core is dropped at the end of this block, before finished and the
        // later lines take their own.
        auto c = hub->core();
        auto made = c->create_group_with("Walks", "Ada", {}, true);
        ASSERT_TRUE(made) << made.error().message();
        group = *made;
    }
    auto call = Call::make(filled<CallId>(0xab), group, "Walks", group, State::live, {});
    call.group = true;
    finished(*hub, call, End::over);
    const auto noted = hub->core()->last_call_typed(group);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->id, filled<CallId>(0xab));
    EXPECT_EQ(noted->name, "Walks");
    EXPECT_EQ(noted->how, "over");
    // The note on the group and the last-ended record must carry the very same time, so a reader
    // can match them.
    EXPECT_EQ(noted->at, *last_ended(*service, [](const auto& e) { return e->at; }));
    std::uint64_t who = 0;
    // The number is made from the first eight bytes of the group id, lowest byte first: an id
    // starting 01 02 with six zeros after it gives 0x0201.
    for (std::size_t i = 0; i < 8; ++i) who |= std::uint64_t{group[i]} << (8 * i);
    EXPECT_EQ(noted->who, who);
    EXPECT_EQ(last_ended(*service, [](const auto& e) { return e->group; }), std::optional(group));
    // The notes reach the group's folder in the background.
    const auto file = velkarond::core::Holder::dir(paths, group) / "succession.json";
    EXPECT_TRUE(within(10s, [&] {
        const auto text = read_file(file);
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // The file is written in the background, so it may be absent or empty on early tries. The
        // emptiness check comes first, so empty text counts as not yet written and is not handed
        // to read_notes.
        return !text.empty() && velkarond::core::succession::read_notes(bytes).last_call.has_value();
    }));
}

// One message on the next stream the peer opened, then the stream's end.
struct Received {
    std::optional<velkaron_encoding::value::Value> message;
    bool ended = false;
};

// The session is taken by value, so the coroutine frame holds its own handle while it is
// suspended.
asio::awaitable<Received> receive(velkaron_link::session::Session session) {
    Received r;
    auto stream = co_await session.accept_stream();
    if (!stream) co_return r;
    auto first = co_await stream->recv_message_max(largest_signal);
    // Two layers are checked: the outer one says whether reading worked, the inner one whether a
    // message came or the stream had already ended.
    if (first && *first) r.message = **first;
    auto next = co_await stream->recv_message_max(largest_signal);
    // True only if the second read worked and found nothing more. A second message or a read error
    // leaves it false, so it stands for exactly one record and a proper end.
    r.ended = next && !*next;
    co_return r;
}

template <class T>
T within_deadline(velkaron_link::testing::Net& net, asio::awaitable<T> a) {
    // The limit turns a message that never comes into a failure after ten seconds instead of a run
    // that hangs.
    return net.run(velkaron_platform::timer::timeout(10s, std::move(a))).value();
}

TEST(CallSend, EachSenderPutsOneRecordOnItsOwnStream) {
    velkaron_link::testing::Net net;
    net.start();
    ASSERT_TRUE(net.established());
    const auto key = filled<Key32>(1);
    const auto id = filled<CallId>(2);
    using Sending = std::function<asio::awaitable<Sent>()>;
    // Each sending is wrapped in a function, so nothing is started until its row runs. join
    // becomes a link signal with its number as the note, and busy is an end signal with note 3.
    const struct {
        const char* what;
        Sending sending;
        Signal signal;
    } cases[] = {
        {"tell", [&] { return tell(net.a(), key, id, kinds::declined_here); },
         {kinds::declined_here, key, id, {}, {}, {}}},
        {"join", [&] { return join(net.a(), key, id, 1); }, {kinds::link, key, id, 1, {}, {}}},
        {"busy", [&] { return busy(net.a(), key, id); }, {kinds::end, key, id, 3, {}, {}}},
        {"formats", [&] { return tell_formats(net.a(), key, id, kinds::answer, Formats{voice()}); },
         {kinds::answer, key, id, {}, {}, Formats{voice()}}},
        {"a ring", [&] { return send(net.a(), Signal{kinds::ring, key, id, {}, filled<Key32>(4), {}}); },
         {kinds::ring, key, id, {}, filled<Key32>(4), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(within_deadline(net, c.sending()));
        // Every sender opens one stream and the far side takes one per row, so a sender that
        // opened two would shift all rows after it.
        const auto got = within_deadline(net, receive(net.b()));
        ASSERT_TRUE(got.message);
        EXPECT_EQ(Signal::of(*got.message), c.signal);
        // Reading a signal forgives some oddities, such as a text note, so equal signals do not
        // prove equal records. The record is therefore compared as sent, too.
        EXPECT_EQ(*got.message, velkaron_encoding::value::Value(c.signal.record()));
        EXPECT_TRUE(got.ended);
    }
    net.a().close("over");
    // On a closed session the sender reports failure through its result.
    EXPECT_FALSE(within_deadline(net, tell(net.a(), key, id, kinds::end)));
}

TEST(CallSend, TheOthersAreToldButNotTheDeviceOfTheGivenSession) {
    velkaron_link::testing::Net first, second;
    first.start();
    second.start();
    ASSERT_TRUE(first.established());
    ASSERT_TRUE(second.established());
    const Signal end{kinds::end, filled<Key32>(1), filled<CallId>(2), 1, {}, {}};
    std::vector<velkarond::daemon::SessionRef> sessions{velkarond::daemon::link_session(first.a()),
                                                        velkarond::daemon::link_session(second.a())};
    // A device is skipped by its peer key, and both sessions are in the list, so only the key
    // keeps the first from being told.
    first.run(told_these(sessions, first.a().inner()->peer_key(), end));
    const auto told = within_deadline(second, receive(second.b()));
    ASSERT_TRUE(told.message);
    EXPECT_EQ(Signal::of(*told.message), end);
    // The skipped device's first stream is the one sent after.
    const Signal marker{kinds::declined_here, filled<Key32>(1), filled<CallId>(3), {}, {}, {}};
    // Proving that nothing arrived would take a wait. Sending a marker avoids that: had the end
    // signal gone to this device too, it would be on the earlier stream and be read here in the
    // marker's place.
    EXPECT_TRUE(within_deadline(first, send(first.a(), marker)));
    const auto next = within_deadline(first, receive(first.b()));
    ASSERT_TRUE(next.message);
    EXPECT_EQ(Signal::of(*next.message), marker);
}

}  // namespace calls_state_tests

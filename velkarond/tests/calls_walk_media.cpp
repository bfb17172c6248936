// A group call on "Walk" between three running hubs (see calls_walk.hpp),
// rung and answered through their control sockets, its media passed through
// a call-media stream client on each hub: A's voice and pictures reach C
// through B byte for byte, and B, hanging up, stays to carry the call.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/signal.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/tests/calls_walk.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace calls_walk_media_test {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
using calls_people::Bytes;
using calls_people::until;
using calls_walk::Person;

// A call-media stream on a hub's control socket: the frames it sends, and
// those it was sent, read as they come by a task of the clients' runtime.
class MediaClient {
  public:
    MediaClient(velkaron_platform::runtime::Runtime& runtime, Person& p) : runtime_(&runtime) {
        auto h = runtime.handle().block_on(velkarond::transport::connect(runtime.handle(), p.device.paths().socket));
        if (!h) throw std::runtime_error(h.error().message());
        auto sent = runtime.handle().block_on(h->writer.send(*table::Ask<table::CallMediaArgs>::encode({})));
        if (!sent) throw std::runtime_error(sent.error().message());
        auto done = runtime.handle().block_on(h->reader.recv());
        auto* bytes = std::get_if<Bytes>(&done);
        if (!bytes || !velkaron_interface::typed::read_reply_into<table::Done>(table::CALL_MEDIA.name, *bytes))
            throw std::runtime_error("the call-media stream was refused");
        writer_.emplace(std::move(h->writer));
        reading_ = runtime.handle().spawn(read(std::move(h->reader), inbox_));
    }
    ~MediaClient() { reading_.abort(); }
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    void send(const table::Frame& frame) { (void)runtime_->handle().block_on(writer_->send(frame.message())); }

    // The first frame of kind T that fits, doing `meanwhile` between looks.
    template <class T>
    std::optional<T> first(const std::function<bool(const T&)>& fits, const std::function<void()>& meanwhile) {
        std::optional<T> got;
        until([&] {
            for (auto& frame : inbox_->take())
                if (auto* f = std::get_if<T>(&frame.payload()); f && !got && fits(*f)) got = std::move(*f);
            if (!got) meanwhile();
            return got.has_value();
        });
        return got;
    }

  private:
    struct Inbox {
        std::mutex mutex;
        std::deque<table::Frame> frames;
        std::deque<table::Frame> take() {
            std::lock_guard g(mutex);
            return std::exchange(frames, {});
        }
    };
    static asio::awaitable<void> read(velkarond::transport::Reader reader, std::shared_ptr<Inbox> inbox) {
        for (;;) {
            auto item = co_await reader.recv();
            auto* bytes = std::get_if<Bytes>(&item);
            if (!bytes) {
                if (std::holds_alternative<velkarond::transport::TooLarge>(item)) continue;
                co_return;
            }
            auto frame = table::Frame::read(*bytes);
            if (!frame || !*frame) continue;
            std::lock_guard g(inbox->mutex);
            inbox->frames.push_back(std::move(**frame));
        }
    }

    velkaron_platform::runtime::Runtime* runtime_;
    std::optional<velkarond::transport::Writer> writer_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    velkaron_platform::runtime::Task<void> reading_;
};

class CallsWalkMedia : public calls_walk::Walk {
  protected:
    // A's ring answered by B, then by C: one live call on all three.
    void all_live() {
        ASSERT_EQ(start_walk(a), "done");
        ASSERT_TRUE(shows(b, "ringing"));
        ASSERT_TRUE(shows(c, "ringing"));
        ASSERT_EQ(done(b, table::CallAnswerArgs{}), "done");
        ASSERT_EQ(done(c, table::CallAnswerArgs{}), "done");
        for (Person* p : {&a, &b, &c}) ASSERT_TRUE(shows(*p, "live")) << p->name;
    }
    static std::array<std::uint8_t, 8> voice_id(Person& p) {
        return velkarond::mesh::voice_of(p.hub().keys->device.signing.public_key());
    }
    std::uint64_t carrying(Person& p) {
        auto r = ask<table::StatusReply>(p, table::StatusArgs{});
        return r ? r->carrying_calls : 99;
    }
    // `said` from the speaker's client, until the hearer's client hears it
    // under the speaker's participant id.
    bool heard(Person& speaker, MediaClient& from, MediaClient& at, const Bytes& said) {
        table::AudioFrame out;
        out.audio = said;
        const auto id = voice_id(speaker);
        auto got = at.first<table::AudioFrame>([&](const table::AudioFrame& f) { return f.audio == said; },
                                               [&] { from.send(out); });
        EXPECT_TRUE(got) << speaker.name << "'s voice arrived";
        if (!got) return false;
        EXPECT_EQ(id, got->from) << "under " << speaker.name << "'s participant id";
        return got->from == id;
    }
    bool heard_at_c(MediaClient& on_a, MediaClient& on_c, const Bytes& said) { return heard(a, on_a, on_c, said); }
    // Every byte value once and then some, so that nothing on the way may
    // pass as a transformation of it.
    static Bytes pattern(std::size_t size, std::uint8_t seed) {
        Bytes out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return out;
    }
    std::string debug_entries() {
        std::string out;
        for (Person* p : {&a, &b, &c}) {
            velkarond::calls::groups(*p->hub().calls, [&](velkarond::calls::GroupTable& t) {
                for (auto& [id, e] : t)
                    out += " " + p->name + ": links " + std::to_string(e.links.size()) + " tree " +
                           std::to_string(e.tree.links.size()) + " heard " + std::to_string(e.tree.heard.size()) +
                           " in " + std::to_string(e.frames_in) + " new " + std::to_string(e.frames_new) +
                           (e.tree.own ? " own" : " carry");
            });
        }
        return out;
    }
    std::uint64_t people(Person& p) {
        const auto shown = call(p);
        return shown ? shown->people.value_or(0) : 0;
    }
    std::optional<velkarond::calls::CallId> call_id(Person& p) {
        const auto shown = call(p);
        if (!shown) return std::nullopt;
        velkarond::calls::CallId id{};
        std::ranges::copy(shown->id, id.begin());
        return id;
    }
    // C's wish for A's large picture, then A's part sent until C shows it.
    bool large_part_reaches_c(MediaClient& on_a, MediaClient& on_c, const Bytes& bytes) {
        table::LevelFrame level;
        level.level = 2;
        level.from = voice_id(a);
        on_c.send(level);
        table::OtherFrame part;
        part.frame = bytes;
        part.format = velkarond::calls::video();
        part.size = 2;
        return on_c
            .first<table::OtherFrame>([&](const table::OtherFrame& f) { return f.frame == bytes; },
                                      [&] {
                                          on_c.send(level);
                                          on_a.send(part);
                                      })
            .has_value();
    }
};

TEST_F(CallsWalkMedia, VoiceAndPicturesPassThroughBByteForByte) {
    all_live();
    if (HasFatalFailure()) return;
    MediaClient on_a(clients, a);
    MediaClient on_b(clients, b);
    MediaClient on_c(clients, c);

    // A participant counts while heard: A and B speak, C hears both.
    ASSERT_TRUE(heard_at_c(on_a, on_c, pattern(160, 1)));
    ASSERT_TRUE(heard(b, on_b, on_c, pattern(40, 2)));
    const auto shown = call(c);
    ASSERT_TRUE(shown);
    EXPECT_EQ(3u, shown->people.value_or(0));
    ASSERT_TRUE(shown->voices);
    const auto& voices = *shown->voices;
    const auto voice_of = [&](Person& p) {
        return std::ranges::find_if(voices, [&](const auto& v) { return v.voice == voice_id(p); });
    };
    ASSERT_NE(voice_of(a), voices.end()) << "C's call shows A's voice";
    EXPECT_EQ("Alice", voice_of(a)->name);
    EXPECT_FALSE(voice_of(a)->contact) << "A and C are no contacts";
    ASSERT_NE(voice_of(b), voices.end()) << "and B's";
    EXPECT_TRUE(voice_of(b)->contact);

    // C's wish for A's large picture reaches A's client through B.
    table::LevelFrame level;
    level.level = 2;
    level.from = voice_id(a);
    const auto asked = on_a.first<table::AskedFrame>([](const table::AskedFrame& f) { return f.large; },
                                                     [&] { on_c.send(level); });
    ASSERT_TRUE(asked) << "A's client was told large";

    table::OtherFrame part;
    part.frame = pattern(900, 3);
    part.format = velkarond::calls::video();
    part.size = 2;
    const auto picture = on_c.first<table::OtherFrame>(
        [&](const table::OtherFrame& f) { return f.frame == part.frame; }, [&] { on_a.send(part); });
    ASSERT_TRUE(picture) << "A's large picture parts reached C";
    EXPECT_EQ(voice_id(a), picture->from);
    EXPECT_EQ(part.format, picture->format);
    EXPECT_EQ(2u, picture->size.value_or(0));
}

TEST_F(CallsWalkMedia, BHangingUpStaysAsARelayUntilMetered) {
    all_live();
    if (HasFatalFailure()) return;
    MediaClient on_a(clients, a);
    MediaClient on_c(clients, c);
    ASSERT_TRUE(heard_at_c(on_a, on_c, pattern(120, 5)));
    EXPECT_EQ(0u, carrying(b));

    // Plugged in, not metered and linked to A and C, B stays.
    ASSERT_EQ(done(b, table::CallEndArgs{}), "done");
    EXPECT_TRUE(shows(b, ""));
    EXPECT_TRUE(until([&] { return carrying(b) == 1; }));
    EXPECT_EQ("live", state(a));
    EXPECT_EQ("live", state(c));
    EXPECT_TRUE(heard_at_c(on_a, on_c, pattern(120, 9))) << "media still flow through B";

    velkarond_test::LogCapture log({"velkarond::calls"}, spdlog::level::info, 256, true);
    b.hub().sessions->conditions.tell(true, true);
    EXPECT_TRUE(until([&] { return !log.containing("no longer carrying a group call").empty(); }));
    EXPECT_TRUE(until([&] { return carrying(b) == 0; }));
    EXPECT_EQ(1u, log.containing("no longer carrying a group call").size());
}

// Hanging up a live group call on a device linked to two others: it stays
// as a relay only when plugged in on a network that is not metered.
TEST_F(CallsWalkMedia, BHangingUpLeavesOnBatteryOrMetered) {
    struct Row {
        const char* name;
        bool plugged_in;
        bool metered;
    };
    for (const Row row : {Row{"on battery", false, false}, Row{"metered", true, true}}) {
        SCOPED_TRACE(row.name);
        all_live();
        if (HasFatalFailure()) return;
        b.hub().sessions->conditions.tell(row.plugged_in, row.metered);
        ASSERT_EQ(done(b, table::CallEndArgs{}), "done");
        EXPECT_TRUE(shows(b, ""));
        EXPECT_TRUE(until([&] {
            return velkarond::calls::groups(*b.hub().calls, [](const auto& t) { return t.empty(); });
        })) << "B keeps no entry of the call";
        EXPECT_EQ(0u, carrying(b));
        b.hub().sessions->conditions.tell(true, false);
        for (Person* p : {&a, &c}) {
            EXPECT_EQ(done(*p, table::CallEndArgs{}), "done");
            EXPECT_TRUE(shows(*p, ""));
        }
    }
}

// Each device's link back carries a presence frame, and the first of the
// two may come before the other end opened the link's channels: with no
// presence rounds at all, every linked participant still counts the other
// before anyone speaks.
TEST_F(CallsWalkMedia, LinkedParticipantsCountEachOtherBeforeAnyoneSpeaks) {
    for (Person* p : {&a, &b, &c}) p->hub().calls->timings.round_ticks = 1u << 30;
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(b, "ringing"));
    ASSERT_EQ(done(b, table::CallAnswerArgs{}), "done");
    EXPECT_TRUE(until([&] { return people(a) == 2 && people(b) == 2; }))
        << "A shows " << people(a) << ", B shows " << people(b) << debug_entries();
    ASSERT_TRUE(shows(c, "ringing"));
    ASSERT_EQ(done(c, table::CallAnswerArgs{}), "done");
    EXPECT_TRUE(until([&] { return people(b) == 3 && people(c) >= 2; }))
        << "B shows " << people(b) << ", C shows " << people(c);
}

// B, rung, carries the call for A and C until it answers. Its link offers
// that say so may still be on their way when it takes part and says its
// presence: handled after that presence, they forget nothing.
TEST_F(CallsWalkMedia, ARelaysOffersHandledAfterItTookPartForgetNothing) {
    for (Person* p : {&a, &b, &c}) p->hub().calls->timings.round_ticks = 1u << 30;
    // At A, every link signal from B after the first waits: those saying B
    // only carries the call go first once let go, then the others.
    struct Gate {
        std::atomic<int> links{0};
        std::atomic<int> stage{0};
    };
    auto gate = std::make_shared<Gate>();
    const auto from_b = b.hub().keys->link->public_key().x25519();
    const auto link_from_b = [from_b](const calls_walk::Heard::One& o) {
        return o.signal.kind == velkarond::calls::kinds::link && o.peer == from_b;
    };
    a.heard->hold([gate, link_from_b](const auto& o) { return link_from_b(o) && gate->links++ > 0; },
                  [gate](const auto& o) { return gate->stage >= 2 || (gate->stage == 1 && o.signal.note == 1); });
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(b, "ringing"));
    ASSERT_TRUE(until([&] { return velkarond::calls::groups(*b.hub().calls, [](const auto& t) { return !t.empty(); }); }))
        << "B carries the call";
    ASSERT_EQ(done(b, table::CallAnswerArgs{}), "done");
    ASSERT_TRUE(until([&] { return people(a) == 2; })) << "A hears B's presence" << debug_entries();
    const auto handled = [&](int stage, const std::function<bool(const calls_walk::Heard::One&)>& which) {
        gate->stage = stage;
        return until([&] { return a.heard->finished(which) == a.heard->count(which); });
    };
    ASSERT_TRUE(handled(1, [&](const auto& o) { return link_from_b(o) && o.signal.note == 1; }));
    EXPECT_EQ(2u, people(a)) << "B's older offers came after its presence";
    ASSERT_TRUE(handled(2, link_from_b));
    EXPECT_EQ(2u, people(a)) << debug_entries();
    EXPECT_TRUE(until([&] { return people(b) == 2; }));
}

// A leaves the call without staying as a relay (its one link is to B) and
// joins the same call again: its frame counters go on from where they were,
// so the parts it sends are taken at once, even after it had sent pictures
// far ahead of the clock's count.
TEST_F(CallsWalkMedia, ARejoiningDeviceIsSeenAtOnce) {
    all_live();
    if (HasFatalFailure()) return;
    const auto first = call_id(a);
    ASSERT_TRUE(first);
    MediaClient on_a(clients, a);
    MediaClient on_c(clients, c);
    // A long call's worth of large parts: A's counter is far ahead.
    velkarond::calls::groups(*a.hub().calls, [&](velkarond::calls::GroupTable& t) {
        t.at(*first).counters.large += 100000;
    });
    ASSERT_TRUE(large_part_reaches_c(on_a, on_c, pattern(600, 11)));

    ASSERT_EQ(done(a, table::CallEndArgs{}), "done");
    EXPECT_TRUE(shows(a, ""));
    EXPECT_TRUE(until([&] {
        return velkarond::calls::groups(*a.hub().calls, [](const auto& t) { return t.empty(); });
    })) << "A left the call";
    EXPECT_EQ("live", state(c));

    // A's new ring is answered as going already: A moves over to B's call.
    ASSERT_EQ(start_walk(a), "done");
    std::optional<velkarond::calls::CallId> now;
    EXPECT_TRUE(until([&] {
        now = call_id(a);
        return state(a) == "live" && now == first;
    })) << "A is back in the same call";
    // A call-media stream lasts as long as its call: A's client opens another.
    MediaClient again(clients, a);
    EXPECT_TRUE(large_part_reaches_c(again, on_c, pattern(600, 12))) << "A's new parts are not taken as old";
    EXPECT_TRUE(heard_at_c(again, on_c, pattern(80, 13)));
    EXPECT_TRUE(until([&] { return people(c) == 3; }));
}

}  // namespace calls_walk_media_test

// Call media between running hubs on 127.0.0.1, discovery, port mapping and
// update checks off: A and B are contacts, and so are B and C; B makes
// "Walk" with A and C. A one-to-one call between A and B, and a group call
// of A and C that B carries for them.

#include <gtest/gtest.h>

#include "interface/request.hpp"
#include "space/account.hpp"
#include "velkarond/calls/current.hpp"
#include "velkarond/calls/drive.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/live.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace calls_media_test {

using namespace std::chrono_literals;
namespace calls = velkarond::calls;
namespace contacts = velkarond::contacts;
namespace groups = velkarond::groups;
namespace account = velkaron_space::account;
namespace table = velkaron_interface::table;
using own_devices::Device;
using own_devices::until;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkaron_link::session::Session;
using Bytes = std::vector<std::uint8_t>;

// One person with a running hub. start() must have succeeded before hub(), service() or own() is
// used, since they reach through the device's hub; until then id is all zeros.
struct Person {
    Person(const char* name, const char* thread) : device(thread), name(name) {}

    void start() {
        auto prepared = velkarond::setup::prepare(device.paths());
        ASSERT_TRUE(prepared) << prepared.error().message();
        // Taken now because install, next, consumes what was prepared.
        id = prepared->created.log.id();
        ASSERT_TRUE(velkarond::setup::install(device.paths(), std::move(*prepared), loopback_config(), name));
        ASSERT_TRUE(device.start());
        // Every wait of the calls shrunk, so rounds come quickly.
        auto& t = hub().calls->timings;
        // Set once the hub exists and before any call is made. Four ticks come to 200 ms and two
        // to 100 ms.
        t.tick = 50ms;
        t.round_ticks = 4;
        t.asks_ticks = 2;
    }
    Daemon& hub() const { return *device.hub(); }
    const std::shared_ptr<Daemon>& shared() const { return device.hub(); }
    calls::Service& service() const { return *hub().calls; }
    std::vector<account::ContactRecord> contacts() { return hub().core()->contacts(); }
    // The participant id follows from the device's public signing key, so a test can tell which id
    // a person's frames should carry.
    velkarond::mesh::Id own() const { return velkarond::mesh::voice_of(hub().keys->device.signing.public_key()); }
    // An open session with the other; with a handshake hash, that session.
    Session session_with(const Person& other, std::optional<Key32> hash = std::nullopt) {
        std::optional<Session> out;
        EXPECT_TRUE(until([&] {
            // Skips closed sessions and those without a link. The search goes on after a match, so
            // the last one that fits is returned.
            for (const auto& s : hub().sessions->sessions_of(other.id))
                if (s && !s->is_closed() && s->link() && (!hash || s->link()->handshake_hash() == *hash))
                    out = *s->link();
            return out.has_value();
        }));
        return *out;
    }

    Device device;
    std::string name;
    Key32 id{};
};

using groups::Ref;
Ref id_ref(const Key32& id) { return Ref(Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())}); }

calls::CallId call_id(std::uint8_t b) {
    calls::CallId id;
    id.fill(b);
    return id;
}

// Items of a broadcast, taken as they come; the first that `fits`.
template <class T>
std::optional<T> first_of(velkaron_platform::broadcast::Receiver<T>& rx, const std::function<bool(const T&)>& fits,
                          const std::function<void()>& meanwhile) {
    // Empties the queue before each call of meanwhile, which usually sends the item again because
    // a datagram may be lost. Items that don't fit are thrown away, so a later call on the same
    // receiver won't see them. Stays empty if the wait runs out.
    std::optional<T> got;
    until([&] {
        for (;;) {
            auto item = rx.try_recv();
            if (!item) break;
            if (fits(*item)) {
                got = std::move(*item);
                return true;
            }
        }
        meanwhile();
        return false;
    });
    return got;
}

// A and C are never made contacts of each other. Whatever passes between them in a group call has
// to go through B, which is what the relay tests rely on.
class CallsMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        for (Person* p : {&a, &b, &c}) {
            p->start();
            // An ASSERT in a helper returns from that helper only, so each caller asks here
            // whether to go on.
            if (HasFatalFailure()) return;
        }
        befriend(a, b);
        befriend(b, c);
        if (HasFatalFailure()) return;
        // B makes the group, being the only one of the three who has both others as contacts.
        const std::vector<Ref> people{id_ref(a.id), id_ref(c.id)};
        auto made = groups::create(b.hub(), "Walk", people, false);
        ASSERT_TRUE(made) << made.error().message();
        walk = made->id;
    }

    // The guest accepts the invitation from its text form. Two waits follow, because a contact
    // record on both sides does not yet mean that the session counts as one between contacts.
    void befriend(Person& host, Person& guest) {
        auto made = contacts::invite_with(host.hub(), {});
        ASSERT_TRUE(made) << made.error().message();
        auto accepted = guest.hub().runtime.block_on(
            contacts::accept(guest.shared(), account::Met{.how = 1}, made->to_text(), std::nullopt, true, true, true));
        ASSERT_TRUE(accepted) << contacts::message(accepted.error());
        ASSERT_TRUE(until(
            [&] {
                const auto in = [](Person& p, const Key32& id) {
                    return std::ranges::any_of(p.contacts(), [&](const auto& r) { return r.identity == id; });
                };
                return in(host, guest.id) && in(guest, host.id);
            },
            30s));
        // The exchange's session turns a contact's on both sides.
        const auto touching = [](Person& p, const Key32& id) {
            return std::ranges::any_of(p.hub().sessions->contacts_in_touch(), [&](const auto& t) { return t.first == id; });
        };
        ASSERT_TRUE(until([&] { return touching(host, guest.id) && touching(guest, host.id); }, 30s));
    }

    // The offer reaches p some time after B made the group, so it is waited for before the group
    // is looked up. The lookup goes by id, not by name.
    void join(Person& p) {
        ASSERT_TRUE(until(
            [&] {
                const auto lists = groups::list(p.hub());
                return std::ranges::any_of(lists.offers, [](const auto& o) { return o.name == "Walk"; });
            },
            30s));
        auto found = groups::find_among(p.hub(), id_ref(walk), false);
        ASSERT_TRUE(found);
        ASSERT_TRUE(p.hub().runtime.block_on(groups::join_found(p.shared(), *found, false)));
    }

    // Everyone holds Walk with A and C as its members.
    void walk_joined() {
        join(a);
        join(c);
        if (HasFatalFailure()) return;
        // Joining returns before the other hubs have heard of it. Each hub's own view is polled
        // until it has all three members, and the name in the message tells whose view fell short.
        for (Person* p : {&a, &b, &c}) {
            ASSERT_TRUE(until(
                [&] {
                    const auto present = calls::members(p->hub(), walk);
                    return present.contains(a.id) && present.contains(b.id) && present.contains(c.id);
                },
                30s))
                << p->name;
        }
    }

    // A group call of Walk that `p` takes part in: live in the slot, an entry driven.
    void take_part(Person& p, const calls::CallId& id) {
        // Puts p straight into a live call, without ringing or answering. The slot is what the
        // client side sees and the table entry is what the drive works on, so both are in place
        // before spawn_drive.
        auto call = calls::Call::make(id, walk, "Walk", walk, calls::State::live, std::nullopt);
        call.group = true;
        call.went_live = true;
        call.live_since = velkarond::mesh::Clock::now();
        calls::lock(p.service(), [&](auto& slot) { slot = std::move(call); });
        auto stop = calls::groups(p.service(), [&](calls::GroupTable& t) {
            // The entry carries p's own participant id, unlike a relay's; link() reads that to
            // tell the two apart. The stop receiver is taken from the entry in the same access
            // that inserts it, so the drive listens to this very entry.
            auto [it, _] = t.insert_or_assign(id, calls::new_group(p.service(), id, walk, p.own(), false));
            return it->second.stop.subscribe();
        });
        calls::spawn_drive(p.hub(), id, std::move(stop));
    }

    // Both ends link over their session, as a link signal's handler does;
    // an end already linked keeps its link.
    void link(Person& one, Person& other, const calls::CallId& id) {
        // Both ends on the one session, as a link offer and its answer are.
        // An end that kept its link keeps its session too.
        const auto to_other = one.session_with(other);
        // Two hubs may have more than one session open between them. If other already has a link
        // to one in this call, the handshake hash of its session is used to find the same session
        // from both ends.
        const auto kept = calls::groups(other.service(), [&](calls::GroupTable& t) -> std::optional<Key32> {
            auto it = t.find(id);
            if (it == t.end()) return std::nullopt;
            for (const auto& [k, l] : it->second.links)
                if (l.session.peer_identity() && l.session.peer_identity()->identity == one.id)
                    return l.session.handshake_hash();
            return std::nullopt;
        });
        const auto hash = kept.value_or(to_other.handshake_hash());
        // Runs once for each direction, with here and there swapped.
        for (auto [here, there] : {std::pair{&one, &other}, std::pair{&other, &one}}) {
            const auto session = here->session_with(*there, hash);
            // Asks the far side's table: true for A and C, false for B, whose relay entry has no
            // own id, and false where the call is unknown.
            const bool takes_part = calls::groups(there->service(), [&](calls::GroupTable& t) {
                return t.contains(id) && t.at(id).tree.own.has_value();
            });
            auto generation = calls::groups(here->service(), [&](calls::GroupTable& t) -> std::optional<std::uint64_t> {
                auto it = t.find(id);
                if (it == t.end()) return std::nullopt;
                auto& e = it->second;
                const auto key = session.inner()->peer_key();
                // A refused link leaves the tree and the links map as they were and gives no
                // generation, so no second reader is started on it.
                if (!e.tree.add_link(key, takes_part, velkarond::mesh::Clock::now())) return std::nullopt;
                // The peer key is the same one the tree uses. The number stored here is also
                // handed to carry_link, and a link added later to this entry gets a higher one.
                e.links.insert_or_assign(key, calls::GroupLink{session, ++e.link_generation});
                return e.link_generation;
            });
            // A link kept from before stays with its reader.
            if (generation) calls::carry_link(here->hub(), session, walk, id, *generation);
        }
    }

    // A and C in a call of Walk, B carrying it between them.
    void carried_call(const calls::CallId& id) {
        // The order matters: link() does nothing on a side whose table lacks the call, so all
        // three entries must exist first. No link is made between A and C, which leaves B as the
        // only way across.
        walk_joined();
        if (HasFatalFailure()) return;
        take_part(a, id);
        take_part(c, id);
        b.hub().runtime.block_on(calls::maybe_carry(b.hub(), id, walk));
        ASSERT_EQ(1u, calls::carried(b.service()));
        link(a, b, id);
        link(b, c, id);
    }

    // Frames taken as new, or all that came in, replays included. A hub that no longer has the
    // call gives 0.
    std::uint64_t frames(Person& p, const calls::CallId& id, bool accepted) {
        return calls::groups(p.service(), [&](calls::GroupTable& t) -> std::uint64_t {
            auto it = t.find(id);
            if (it == t.end()) return 0;
            return accepted ? it->second.frames_new : it->second.frames_in;
        });
    }

    Person a{"Alice", "media-a"};
    Person b{"Bob", "media-b"};
    Person c{"Carol", "media-c"};
    Key32 walk{};
};

TEST_F(CallsMedia, VoiceAndPicturesTravelFromAThroughTheRelayToC) {
    const auto id = call_id(0x31);
    carried_call(id);
    if (HasFatalFailure()) return;

    // A broadcast receiver gets only what is sent after it subscribed, so this comes before the
    // first send. The 0 and 0xff in the bytes show that voice is not handled as text.
    auto heard = c.service().voice.subscribe();
    const Bytes said{'h', 'e', 'l', 'l', 'o', 0, 0xff};
    auto voice = first_of<calls::Voice>(
        heard, [&](const calls::Voice& v) { return v.call == id && v.bytes == said; },
        [&] { calls::send_audio(a.hub(), said); });
    ASSERT_TRUE(voice) << "A's voice reached C through B";
    EXPECT_EQ(a.own(), voice->from) << "under A's participant id";
    EXPECT_GT(frames(b, id, true), 0u);

    const auto shown = calls::current(c.hub());
    ASSERT_TRUE(shown.call);
    EXPECT_EQ(walk, shown.call->group);
    // C's one link is the one to B. Links and people differ here because the relay is linked but
    // not counted as a person.
    EXPECT_EQ(1u, shown.call->linked);
    EXPECT_EQ(2u, shown.call->people) << "A and C; B only carries the call";
    ASSERT_TRUE(shown.call->voices);
    ASSERT_EQ(1u, shown.call->voices->size());
    EXPECT_EQ(a.own(), shown.call->voices->at(0).voice);
    EXPECT_EQ("Alice", shown.call->voices->at(0).name);
    EXPECT_FALSE(shown.call->voices->at(0).contact) << "A and C are no contacts";

    // C asks for A's large picture; the wish travels through B and A's client is told.
    auto wanted = a.service().wanted.subscribe();
    // Level 2 is the large picture. The wish is set again at each poll until A's side reports it.
    auto asked = first_of<calls::Want>(
        wanted, [&](const calls::Want& w) { return w.call == id && w.large; },
        [&] { calls::set_level(c.hub(), a.own(), 2); });
    ASSERT_TRUE(asked) << "A's client was told large";
    auto pictures = c.service().pictures.subscribe();
    // The picture is compared whole, so these 700 bytes must arrive in one piece and unchanged,
    // with the sender and the size 2 beside them.
    const Bytes part(700, 0x5a);
    auto picture = first_of<calls::Shown>(
        pictures, [&](const calls::Shown& s) { return s.call == id && s.picture == part; },
        [&] { calls::send_frame(a.hub(), calls::video(), part, 2); });
    ASSERT_TRUE(picture) << "A's large picture parts reached C";
    EXPECT_EQ(a.own(), picture->from);
    EXPECT_EQ(2u, picture->size);

    // B carries one call for others, as its status says.
    EXPECT_EQ(1u, calls::carried(b.service()));
}

TEST_F(CallsMedia, TheRelayCountsReplaysDropsAForgerAndStopsWhenMetered) {
    const auto id = call_id(0x34);
    carried_call(id);
    if (HasFatalFailure()) return;
    const auto to_b = a.session_with(b);
    const auto label = calls::channel_label(walk, id);
    const auto& key = a.hub().keys->device.signing;
    // One frame far ahead of A's own, sent twice: both reach the tree, one is new.
    const auto counter = calls::groups(a.service(), [&](calls::GroupTable& t) { return t.at(id).counters.voice; }) + 100000;
    // Built by hand with A's own key and id, so B has no reason to refuse it. The lead of 100000
    // keeps it clear of the counters A's drive is using at the time.
    const auto frame = velkarond::mesh::frame(key, id, a.own(), counter, Bytes{'r'});
    const auto in = frames(b, id, false);
    const auto fresh = frames(b, id, true);
    // Other members' voice may arrive meanwhile and counts both ways; the
    // replay counts only in. New frames are read first, so no arrival is
    // counted new without being counted in.
    ASSERT_TRUE(until([&] {
        (void)to_b.send_datagram(label, velkaron_link::frame::Priority::RealTime, frame);
        // With no other traffic, the first arrival gives new 1 and in 1, and 1 >= 2 fails. The
        // second gives new 1 and in 2, which passes.
        const auto got_new = frames(b, id, true) - fresh;
        const auto got_in = frames(b, id, false) - in;
        return got_new >= 1 && got_in >= got_new + 1;
    })) << "a replayed frame counts in, not new";

    // A frame A made up under C's participant id: B lets A's link go.
    const auto ahead = calls::groups(c.service(), [&](calls::GroupTable& t) { return t.at(id).counters.voice; }) + 100000;
    // Signed with A's key but naming C as the sender. The counter is ahead of C's, so the frame
    // can't be dropped merely for being old.
    const auto forged = velkarond::mesh::frame(key, id, c.own(), ahead, Bytes{'f'});
    // The same peer key under which link() stored A in B's table.
    const auto a_key = b.session_with(a).inner()->peer_key();
    const auto linked = [&] {
        return calls::groups(b.service(), [&](calls::GroupTable& t) { return t.at(id).links.contains(a_key); });
    };
    ASSERT_TRUE(until([&] {
        (void)to_b.send_datagram(label, velkaron_link::frame::Priority::RealTime, forged);
        return !linked();
    }));

    // Metered, B stops carrying at its next tick.
    b.hub().sessions->conditions.tell(true, true);
    // Nothing is sent to bring this about; the drive notices the condition by itself, hence the
    // wait.
    EXPECT_TRUE(until([&] { return calls::carried(b.service()) == 0; }));
}

TEST_F(CallsMedia, OneToOneMediaPassThroughTheCallMediaStreams) {
    const auto id = call_id(0x33);
    const calls::Formats offered{calls::voice(), calls::video()};
    for (auto [me, them] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        auto call = calls::Call::make(id, them->id, them->name, Key32{9}, calls::State::calling, std::nullopt);
        call.offered = offered;
        // Each side takes voice only but believes the other takes video too. A therefore has no
        // cause to hold its pictures back, and it is B's own choice that decides whether they are
        // shown.
        call.taken = calls::Formats{calls::voice()};
        call.they_take = offered;
        calls::lock(me->service(), [&](auto& slot) { slot = std::move(call); });
        calls::go_live(me->hub(), me->session_with(*them), id);
    }
    calls::go_live(a.hub(), a.session_with(b), id);  // a second time does nothing
    // Opens a control connection and turns it into a media stream. The first reply is read here,
    // so that the next thing received is media. Errors are thrown because ASSERT can't be used in
    // a function that returns a value.
    auto client_of = [](Person& p) {
        auto h = p.hub().runtime.block_on(velkarond::transport::connect(p.hub().runtime, p.hub().paths.socket));
        if (!h) throw std::runtime_error(h.error().message());
        auto sent = p.hub().runtime.block_on(h->writer.send(*table::Ask<table::CallMediaArgs>::encode({})));
        if (!sent) throw std::runtime_error(sent.error().message());
        auto done = p.hub().runtime.block_on(h->reader.recv());
        if (!std::holds_alternative<Bytes>(done)) throw std::runtime_error("no reply");
        return std::move(*h);
    };
    auto on_a = client_of(a);
    auto on_b = client_of(b);

    velkaron_encoding::value::Record f;
    // Field 0 is the kind, 1 for voice, and field 1 holds the bytes; the same two are read back at
    // B's end.
    f.insert(0, velkaron_encoding::value::Value(std::uint64_t{1}));
    const Bytes said{0, 1, 2, 3, 250};
    f.insert(1, velkaron_encoding::value::Value(said));
    // Voice goes as datagrams: sent again until one arrives.
    std::optional<Bytes> got;
    // The read runs as a task of its own so that A can keep sending while it waits. Awaiting it
    // directly would block the test before anything was sent.
    auto reading = b.hub().runtime.spawn(on_b.reader.recv());
    ASSERT_TRUE(until([&] {
        (void)a.hub().runtime.block_on(on_a.writer.send(f.encode()));
        return reading.is_finished();
    }));
    auto item = b.hub().runtime.block_on(reading.join());
    ASSERT_TRUE(item);
    ASSERT_TRUE(std::holds_alternative<Bytes>(*item));
    auto message = velkaron_interface::typed::stream_record(std::get<Bytes>(*item));
    ASSERT_TRUE(message);
    EXPECT_EQ(1u, message->kind);
    EXPECT_EQ(said, *message->record.get(1)->as_bytes()) << "voice byte for byte";

    // B took no video: A's pictures are dropped until B takes it.
    auto pictures = b.service().pictures.subscribe();
    const Bytes part(300, 7);
    calls::send_frame(a.hub(), calls::video(), part, std::nullopt);
    // Changes B's choice in its slot directly; the same picture that was sent before is then sent
    // again until it shows.
    calls::lock(b.service(), [&](auto& slot) { slot->taken = calls::Formats{calls::voice(), calls::video()}; });
    auto shown = first_of<calls::Shown>(
        pictures, [&](const calls::Shown& s) { return s.picture == part; },
        [&] { calls::send_frame(a.hub(), calls::video(), part, std::nullopt); });
    ASSERT_TRUE(shown);
    // In a one-to-one call the sender is left empty, whereas a group picture names its
    // participant.
    EXPECT_FALSE(shown->from);

    // A's camera note reaches B's call state.
    calls::lock(a.service(), [&](auto& slot) { slot->camera = true; });
    EXPECT_TRUE(until([&] {
        calls::send_camera(a.hub(), false);
        const auto now = calls::current(b.hub());
        // The note is optional, so comparing with true also turns down a call that has had none
        // yet.
        return now.call && now.call->camera == true;
    }));
}

TEST(CallsKeptCounters, TheLatestCallsKeepTheirCountersAndTheOldestGoes) {
    velkarond::calls::KeptCounters kept;
    // Calls 0 to 64 are one more than the 64 that are kept, so keeping the last pushes out call 0.
    for (std::uint8_t i = 0; i < 65; ++i) kept.keep(call_id(i), {i, i, i, i, i});
    EXPECT_FALSE(kept.resume(call_id(0))) << "the oldest of 65 is dropped";
    const auto last = kept.resume(call_id(64));
    ASSERT_TRUE(last);
    // Resuming gives the kept value plus a margin, here 64 + margin, so a resumed call starts
    // beyond what was stored. The entry stays, as the later resumes of the same id show.
    EXPECT_EQ(64u + calls::KeptCounters::margin, last->voice);
    // Each counter is merged on its own: large goes from 64 to 70, while small stays at 64 because
    // 7 is lower.
    kept.keep(call_id(64), {70, 7, 70, 70, 70});
    EXPECT_EQ(70u + calls::KeptCounters::margin, kept.resume(call_id(64))->large) << "a call kept again takes its new counters";
    EXPECT_EQ(64u + calls::KeptCounters::margin, kept.resume(call_id(64))->small) << "but never older ones";
    // The comparison allows for wrapping. 0xfffffff0 is 16 steps before 0 and so 26 behind 10,
    // which is why it becomes 10 despite being the larger number; 100 is ahead and stays.
    const auto later = calls::at_least({5, 0xfffffff0u, 100, 0, 9}, 10);
    EXPECT_EQ((calls::Counters{10, 10, 100, 10, 10}), later) << "counters behind the clock's start take it";
}

}  // namespace calls_media_test

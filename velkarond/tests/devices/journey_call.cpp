// A call: Ada rings Bea, and both of Bea's devices ring; the laptop
// answers and the desk stops ringing. Voice and pictures cross both ways
// through each side's call-media stream: the pictures are encoded and
// decoded with the codec library, as a client would. Ada hangs up, and the
// call ends on every device. Then a group call of three whose two members
// behind routers of their own can reach only Ada, who carries their voices
// between them.

#include <mutex>
#include <thread>

#include "interface/request.hpp"
#include "interface/typed/message.hpp"
#include "platform/timer.hpp"
#include "velkarond/calls/signal.hpp"
#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/groups.hpp"
#include "velkarond/tests/devices/people.hpp"
#include "velkarond/transport/transport.hpp"
#include "vpx/velkaron_vpx.h"

namespace {

using namespace testbed;

using JourneyCall = Bed;

namespace journey_call {

using Bytes = std::vector<std::uint8_t>;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

constexpr int WIDTH = 64, HEIGHT = 48;

// The call as `d` shows it: none when nothing rings or runs there.
std::optional<table::Call> call_on(const Device& d) {
    auto got = d.ask<table::CallReply>(table::CallArgs{});
    if (!got) return std::nullopt;
    return got->call;
}

bool in_state(const Device& d, const std::string& state) {
    const auto c = call_on(d);
    return c && c->state == state;
}

// A client's call-media stream on a device: what arrives is kept, by kind,
// and frames go out as the client writes them.
class MediaLine {
  public:
    explicit MediaLine(const Device& d) {
        auto h = runtime_.handle().block_on(velkarond::transport::connect(runtime_.handle(), d.socket()));
        if (!h) {
            error_ = h.error().message();
            return;
        }
        halves_.emplace(std::move(*h));
        auto request = table::Ask<table::CallMediaArgs>::encode({});
        if (!request || !runtime_.handle().block_on(halves_->writer.send(*request))) {
            error_ = "the request could not be sent";
            return;
        }
        auto first = next(30s);
        const auto* bytes = first ? std::get_if<Bytes>(&*first) : nullptr;
        if (!bytes) {
            error_ = "no reply to call-media";
            return;
        }
        if (auto r = velkaron_interface::typed::reply_record(*bytes); !r) {
            error_ = "call-media refused";
            return;
        }
        reading_ = std::thread([this] { read(); });
    }
    ~MediaLine() {
        stop_ = true;
        if (reading_.joinable()) reading_.join();
    }
    MediaLine(const MediaLine&) = delete;
    MediaLine& operator=(const MediaLine&) = delete;

    // Empty once the stream is open.
    const std::string& error() const { return error_; }

    void send(std::uint64_t kind, std::vector<std::pair<std::uint64_t, Value>> fields) {
        Record r;
        r.insert(0, Value(kind));
        for (auto& [k, v] : fields) r.insert(k, std::move(v));
        (void)runtime_.handle().block_on(halves_->writer.send(r.encode()));
    }
    // The records of that kind that arrived so far.
    std::vector<Record> of(std::uint64_t kind) {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (const auto& [k, r] : got_) {
            if (k == kind) out.push_back(r);
        }
        return out;
    }
    // Whether the daemon ended the stream.
    bool ended() const { return ended_; }

  private:
    std::optional<velkarond::transport::Received> next(std::chrono::milliseconds limit) {
        auto r = runtime_.handle().block_on(velkaron_platform::timer::timeout(limit, halves_->reader.recv()));
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    void read() {
        while (!stop_) {
            auto r = next(200ms);
            if (!r) continue;
            const auto* bytes = std::get_if<Bytes>(&*r);
            if (!bytes) {
                ended_ = true;
                return;
            }
            auto m = velkaron_interface::typed::stream_record(*bytes);
            if (!m) continue;
            std::lock_guard lock(mutex_);
            got_.emplace_back(m->kind, std::move(m->record));
        }
    }

    velkaron_platform::runtime::Runtime runtime_{2, "bed-media"};
    std::optional<velkarond::transport::Halves> halves_;
    std::string error_;
    std::thread reading_;
    std::atomic<bool> stop_ = false, ended_ = false;
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Record>> got_;
};

// A few flat pictures of one shade, encoded as the client's camera would.
std::vector<Bytes> pictures_of(std::uint8_t shade) {
    cv_encoder* enc = cv_enc_new(WIDTH, HEIGHT, 10, 300, 10);
    if (enc == nullptr) return {};
    Bytes i420(WIDTH * HEIGHT * 3 / 2, 128);
    std::fill(i420.begin(), i420.begin() + WIDTH * HEIGHT, shade);
    std::vector<Bytes> out;
    Bytes buffer(200'000);
    for (int i = 0; i < 4; ++i) {
        std::int32_t key = 0;
        const int n = cv_enc_encode(enc, i420.data(), i, i == 0 ? 1 : 0, buffer.data(),
                                    static_cast<std::int32_t>(buffer.size()), &key);
        if (n > 0) out.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    cv_enc_free(enc);
    return out;
}

// The pictures that arrived, decoded in order: how many came out at the
// size sent, and the shade of the last one's middle (its green channel).
struct Decoded {
    int pictures = 0;
    int shade = -1;
};
Decoded decoded(const std::vector<Record>& frames) {
    Decoded out;
    cv_decoder* dec = cv_dec_new();
    if (dec == nullptr) return out;
    Bytes bgra(WIDTH * HEIGHT * 4);
    for (const auto& f : frames) {
        const auto* data = f.get(1) ? f.get(1)->as_bytes() : nullptr;
        if (data == nullptr) continue;
        std::int32_t w = 0, h = 0;
        if (cv_dec_decode(dec, data->data(), static_cast<std::int32_t>(data->size()), &w, &h) != 1) continue;
        if (w != WIDTH || h != HEIGHT) continue;
        if (cv_dec_picture(dec, bgra.data(), static_cast<std::int32_t>(bgra.size())) != 0) continue;
        ++out.pictures;
        out.shade = bgra[((HEIGHT / 2) * WIDTH + WIDTH / 2) * 4 + 1];
    }
    cv_dec_free(dec);
    return out;
}

// Whether `to` heard this voice.
bool heard(MediaLine& to, const Bytes& voice) {
    for (const auto& r : to.of(1)) {
        const auto* b = r.get(1) ? r.get(1)->as_bytes() : nullptr;
        if (b && *b == voice) return true;
    }
    return false;
}

// Sends `from`'s voice and pictures again and again until `to` has heard
// the voice and decoded at least two pictures; what `to` decoded.
Decoded cross(MediaLine& from, MediaLine& to, const Bytes& voice, std::uint8_t shade) {
    const auto pictures = pictures_of(shade);
    const auto video = velkarond::calls::draft_format("video vp8 1");
    const Bytes format(video.begin(), video.end());
    Decoded seen;
    wait_for(
        [&] {
            from.send(1, {{1, Value(voice)}});
            for (const auto& p : pictures) from.send(2, {{1, Value(p)}, {2, Value(format)}});
            seen = decoded(to.of(2));
            return heard(to, voice) && seen.pictures >= 2;
        },
        DEADLINE, 100ms);
    if (!heard(to, voice)) seen.pictures = -1;
    return seen;
}

}  // namespace journey_call

using namespace journey_call;

TEST_F(JourneyCall, RingsBothDevicesOneAnswersMediaCrossesAndTheHangUpEndsIt) {
    ASSERT_GT(pictures_of(200).size(), 1u) << "the codec library encodes nothing";
    const int lan = lab.lan();
    auto& ada = device("ada", lan);
    auto& desk = device("bea-desk", lan);
    auto& laptop = device("bea-laptop", lan);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(ada, "Ada"), "");
    one_person({&desk, &laptop}, "Bea");
    ASSERT_FALSE(HasFailure());
    auto met = meet(ada, "Ada", desk, "Bea");
    ASSERT_TRUE(met) << met.error();
    const auto [bea, ada_id] = *met;
    ASSERT_TRUE(eventually([&] { return all_list({&laptop}, "Ada") && talks_with(laptop, ada_id); }));

    // Ada rings with voice and video; both of Bea's devices ring.
    table::CallStartArgs start;
    start.who = ref_of(bea);
    start.format_names = std::vector<std::string>{"voice 1", "video vp8 1"};
    auto started = ada.ask<table::Done>(start);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(in_state(ada, "calling"));
    ASSERT_TRUE(eventually([&] { return in_state(desk, "ringing") && in_state(laptop, "ringing"); }))
        << "desk " << (call_on(desk) ? call_on(desk)->state : "none") << ", laptop "
        << (call_on(laptop) ? call_on(laptop)->state : "none");
    EXPECT_EQ(call_on(laptop)->name, "Ada");
    EXPECT_EQ(call_on(laptop)->id, call_on(ada)->id);

    // The laptop answers; the desk stops ringing.
    table::CallAnswerArgs answer;
    answer.format_names = std::vector<std::string>{"voice 1", "video vp8 1"};
    auto answered = laptop.ask<table::Done>(answer);
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_TRUE(eventually([&] { return in_state(ada, "live") && in_state(laptop, "live"); }))
        << "ada " << (call_on(ada) ? call_on(ada)->state : "none");
    EXPECT_TRUE(eventually([&] { return !call_on(desk).has_value(); }))
        << "the desk still shows " << call_on(desk)->state;

    // Voice and pictures both ways, through the clients' streams.
    {
        MediaLine on_ada(ada), on_laptop(laptop);
        ASSERT_EQ(on_ada.error(), "");
        ASSERT_EQ(on_laptop.error(), "");
        const auto at_laptop = cross(on_ada, on_laptop, Bytes{1, 2, 3, 250}, 200);
        EXPECT_GE(at_laptop.pictures, 2) << "-1: Ada's voice never reached the laptop";
        EXPECT_NEAR(at_laptop.shade, 215, 20);
        const auto at_ada = cross(on_laptop, on_ada, Bytes{9, 8, 7}, 60);
        EXPECT_GE(at_ada.pictures, 2) << "-1: the laptop's voice never reached Ada";
        EXPECT_NEAR(at_ada.shade, 51, 20);
        EXPECT_TRUE(on_ada.of(2).empty() || decoded(on_ada.of(2)).shade != 215) << "Ada got her own pictures";

        // Ada hangs up: the call ends on every device, and so do the streams.
        ASSERT_TRUE(ada.ask<table::Done>(table::CallEndArgs{}));
        EXPECT_TRUE(eventually([&] { return on_ada.ended() && on_laptop.ended(); }));
    }
    EXPECT_TRUE(eventually([&] { return !call_on(ada) && !call_on(laptop) && !call_on(desk); }));
    auto after = laptop.ask<table::CallReply>(table::CallArgs{});
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->ended.has_value());
}

// Every device of the group call live, each hearing the other two.
TEST_F(JourneyCall, AGroupCallOfThreeCarriesVoicesThroughTheOneWhoKnowsBoth) {
    const int outside = lab.lan();
    auto& ada = device("ada", outside);
    auto& bea = device("bea", lab.lan_behind(outside));
    auto& cid = device("cid", lab.lan_behind(outside));
    ASSERT_FALSE(HasFailure());
    for (auto [d, name] : {std::pair{&ada, "Ada"}, std::pair{&bea, "Bea"}, std::pair{&cid, "Cid"}})
        ASSERT_EQ(set_up(*d, name), "");
    auto with_bea = meet(ada, "Ada", bea, "Bea");
    ASSERT_TRUE(with_bea) << with_bea.error();
    auto with_cid = meet(ada, "Ada", cid, "Cid");
    ASSERT_TRUE(with_cid) << with_cid.error();
    ASSERT_TRUE(eventually([&] {
        return talks_with(ada, with_bea->first) && talks_with(ada, with_cid->first) &&
               talks_with(bea, with_bea->second) && talks_with(cid, with_cid->second);
    }));

    table::GroupCreateArgs create;
    create.name = "Walk";
    create.people = std::vector<Reference>{ref_of(with_bea->first), ref_of(with_cid->first)};
    auto made = ada.ask<table::GroupCreateReply>(create);
    ASSERT_TRUE(made) << made.error();
    const auto walk = made->group;
    for (const Device* d : {&bea, &cid}) {
        ASSERT_TRUE(eventually([&] { return offered(*d, walk); })) << d->name() << " is offered no group";
        auto got = join_group(*d, walk);
        ASSERT_TRUE(got) << d->name() << ": " << got.error();
    }

    // Ada rings the group; Bea and Cid answer.
    table::CallStartArgs start;
    start.group = ref_of(walk);
    auto started = ada.ask<table::Done>(start);
    ASSERT_TRUE(started) << started.error();
    for (const Device* d : {&bea, &cid}) {
        ASSERT_TRUE(eventually([&] { return in_state(*d, "ringing"); }))
            << d->name() << " shows " << (call_on(*d) ? call_on(*d)->state : "no call");
        auto answered = d->ask<table::Done>(table::CallAnswerArgs{});
        ASSERT_TRUE(answered) << d->name() << ": " << answered.error();
    }
    ASSERT_TRUE(eventually([&] { return in_state(ada, "live") && in_state(bea, "live") && in_state(cid, "live"); }));

    // Each speaks until both others hear; Bea and Cid only through Ada.
    {
        MediaLine on_ada(ada), on_bea(bea), on_cid(cid);
        ASSERT_EQ(on_ada.error(), "");
        ASSERT_EQ(on_bea.error(), "");
        ASSERT_EQ(on_cid.error(), "");
        std::vector<std::pair<MediaLine*, Bytes>> speakers{{&on_ada, {1, 1}}, {&on_bea, {2, 2}}, {&on_cid, {3, 3}}};
        const auto all_heard = [&] {
            for (auto& [line, voice] : speakers) {
                for (auto& [other, _] : speakers) {
                    if (other != line && !heard(*other, voice)) return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(wait_for(
            [&] {
                for (auto& [line, voice] : speakers) line->send(1, {{1, Value(voice)}});
                return all_heard();
            },
            DEADLINE, 100ms))
            << "Ada heard Bea " << heard(on_ada, {2, 2}) << " and Cid " << heard(on_ada, {3, 3}) << "; Bea heard Ada "
            << heard(on_bea, {1, 1}) << " and Cid " << heard(on_bea, {3, 3}) << "; Cid heard Ada "
            << heard(on_cid, {1, 1}) << " and Bea " << heard(on_cid, {2, 2});
        EXPECT_FALSE(heard(on_bea, {2, 2})) << "Bea heard herself";

        // Each hangs up; nothing is left of the call anywhere.
        for (const Device* d : {&bea, &cid, &ada}) ASSERT_TRUE(d->ask<table::Done>(table::CallEndArgs{})) << d->name();
        EXPECT_TRUE(eventually([&] { return on_ada.ended() && on_bea.ended() && on_cid.ended(); }));
    }
    EXPECT_TRUE(eventually([&] { return !call_on(ada) && !call_on(bea) && !call_on(cid); }))
        << "ada " << (call_on(ada) ? call_on(ada)->state : "none") << ", bea "
        << (call_on(bea) ? call_on(bea)->state : "none") << ", cid " << (call_on(cid) ? call_on(cid)->state : "none");
}

}  // namespace

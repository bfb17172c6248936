// The call-media stream: the current call's voice, pictures, wanted
// pictures and viewports to the client, the client's frames to the call,
// until the call ends or another takes its place.

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "interface/request.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/control/streams.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control {

namespace {

namespace table = velkaron_interface::table;
namespace broadcast = velkaron_platform::broadcast;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Sends a frame; false when the stream must end. A frame too large for a
// message is dropped and the stream goes on: nothing was written.
asio::awaitable<bool> sent(transport::Writer& writer, const Bytes& message) {
    // Only invalid_argument counts as the frame that was too large; another error means the writer
    // can no longer be relied on and ends the stream.
    auto r = co_await writer.send(message);
    co_return r || r.error().code() == std::errc::invalid_argument;
}

// A missing key, a value of another type and a negative number all give nullopt. The sign is
// tested before the cast, which would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> uint_at(const Record& r, std::uint64_t key) {
    const Value* v = r.get(key);
    const auto* i = v ? v->as_int() : nullptr;
    if (!i || i->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(i->get());
}

// The length must match exactly: for N = 8, a value of 7 or 9 bytes gives nullopt and is neither
// padded nor cut.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_at(const Record& r, std::uint64_t key) {
    const Value* v = r.get(key);
    const auto* b = v ? v->as_bytes() : nullptr;
    if (!b || b->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

// Values above 255 become 255, so 300 gives 255 and 40 stays 40, while an absent value stays
// absent. This is what makes the narrowing to one byte for the level lossless.
std::optional<std::uint64_t> capped(std::optional<std::uint64_t> v) {
    if (v && *v > 255) return 255;
    return v;
}

// The channels belong to the service and not to one call, so each item carries its call's id and
// is compared here.
template <class T>
bool is_ours(const T& item, const calls::CallId& id) {
    return item.call == id;
}

}  // namespace

// Applies one client frame to the call. A frame that cannot be decoded, lacks a field or is out of
// range is dropped without an error, so a bad frame does not end the stream. `changed` is called
// only when the camera flag has really flipped.
asio::awaitable<void> call_frame(calls::Service& calls, std::span<const std::uint8_t> message,
                                 const std::function<void()>& changed) {
    auto decoded = velkaron_interface::typed::stream_record(message);
    if (!decoded) co_return;
    const Record& r = decoded->record;
    // Read once for the kinds that name a sender, key and level; the others ignore it.
    const auto from = fixed_at<8>(r, 3);
    switch (decoded->kind) {
        case 3: {  // viewport
            const auto w = uint_at(r, 1);
            const auto h = uint_at(r, 2);
            // Both sides must fit 16 bits and be at least 1. Without the upper bound a width of
            // 65536 would become 0 in the cast below.
            if (!w || !h || *w < 1 || *w > 65535 || *h < 1 || *h > 65535) co_return;
            calls.set_viewport(static_cast<std::uint16_t>(*w), static_cast<std::uint16_t>(*h));
            co_return;
        }
        case 7: {  // camera
            const auto on = uint_at(r, 1);
            if (!on || *on > 1) co_return;
            // Compares and sets under one lock, so a repeated camera frame with the same value, or
            // one with no call in the slot, changes nothing and causes no bump and no signal. The
            // steps after it run with the lock released.
            const bool flipped = calls::lock(calls, [&](std::optional<calls::Call>& call) {
                if (!call || call->camera == (*on == 1)) return false;
                call->camera = *on == 1;
                return true;
            });
            if (!flipped) co_return;
            changed();
            calls.send_camera(*on == 1);
            // Awaited here and not spawned, so the next client frame is read only after this step
            // is done.
            co_await calls.take_video_if_camera();
            co_return;
        }
        case 6: {  // key
            const auto size = capped(uint_at(r, 4));
            if (from && size) calls.window_key(*from, *size);
            co_return;
        }
        case 4: {  // level
            const auto level = capped(uint_at(r, 1));
            if (from && level) calls.set_level(*from, static_cast<std::uint8_t>(*level));
            co_return;
        }
        case 1:
        // Both kinds carry their payload under key 1. Kind 2 also needs a format of exactly 32
        // bytes under key 2 and is dropped without it; its size under key 4 may be missing.
        case 2: {
            const Value* payload = r.get(1);
            const auto* bytes = payload ? payload->as_bytes() : nullptr;
            if (!bytes) co_return;
            if (decoded->kind == 1) {
                calls.send_audio(*bytes);
            } else if (const auto format = fixed_at<32>(r, 2)) {
                calls.send_frame(*format, *bytes, capped(uint_at(r, 4)));
            }
            co_return;
        }
        default:  // asked, and kinds this build does not know
            co_return;
    }
}

// Runs in three parts: it fixes the id of the current call, passes media both ways while that id
// stays in the slot, and clears the client's camera and window flags at the end. The id is not
// renewed, so a client that wants the next call must open a new stream.
asio::awaitable<void> call_media(transport::Halves halves, typed::Hub hub) {
    using namespace asio::experimental::awaitable_operators;
    using namespace velkaron_interface::typed;
    auto service = hub->calls;
    // Both subscriptions come before the id is read, so a change that lands just after the reading
    // is still noticed by the loop.
    auto stop = hub->stopping.subscribe();
    auto changes = hub->changes.subscribe();
    std::optional<calls::CallId> id;
    if (service) {
        id = calls::lock(*service, [](const std::optional<calls::Call>& call) {
            return call ? std::optional(call->id) : std::nullopt;
        });
    }
    if (!id) {
        (void)co_await halves.writer.send(
            velkaron_interface::error_reply(STATUS_FAILED, "there is no call"));
        co_return;
    }
    // Subscribed before the reply goes out, so media that arrives while the reply is being written
    // is already collected for this client.
    auto voice = service->voice.subscribe();
    auto pictures = service->pictures.subscribe();
    auto wanted = service->wanted.subscribe();
    auto viewports = service->viewports.subscribe();
    if (!co_await halves.writer.send(reply_body(table::CALL_MEDIA.name, table::Done{}))) co_return;
    // Only for a group call: its picture state starts anew for this client, with the window kept
    // and nothing asked of the senders yet.
    if (service->group_call() == id) {
        service->reset_group_pictures(*id, false);
        service->say_asks(*id, {});
    }
    const auto bump = [&hub] { hub->bump(); };

    {
        auto& writer = halves.writer;
        // One item of a broadcast, taken without waiting: true to go on.
        // Items of other calls are dropped unencoded; a lost run is skipped.
        const auto take = [&]<class T, class Send>(broadcast::Receiver<T>& rx, bool& took,
                                                   Send send) -> asio::awaitable<bool> {
            // Three results: an item or a lag sets `took`, so the caller starts its round again;
            // an empty channel leaves `took` false and returns true, so the next channel is tried;
            // a closed channel returns false and ends the stream.
            auto item = rx.try_recv();
            took = item || item.error() == broadcast::TryRecvError::Lagged;
            if (!item) co_return item.error() != broadcast::TryRecvError::Closed;
            if (!is_ours(*item, *id)) co_return true;
            co_return co_await sent(writer, send(*item));
        };
        const auto voice_message = [](calls::Voice& v) {
            table::AudioFrame f;
            f.audio = std::move(v.bytes);
            f.from = v.from;
            return Streamed<table::AudioFrame>::message(f);
        };
        const auto picture_message = [](calls::Shown& p) {
            table::OtherFrame f;
            f.frame = std::move(p.picture);
            f.format = p.format;
            f.from = p.from;
            f.size = p.size;
            return Streamed<table::OtherFrame>::message(f);
        };
        // A want becomes one of two frames: with a key size only that is sent, otherwise the two
        // flags for small and large pictures.
        const auto wanted_message = [](calls::Want& w) {
            if (w.key) {
                table::KeyFrame f;
                f.size = *w.key;
                return Streamed<table::KeyFrame>::message(f);
            }
            table::AskedFrame f;
            f.small = w.small;
            f.large = w.large;
            return Streamed<table::AskedFrame>::message(f);
        };
        const auto viewport_message = [](calls::Viewport& v) {
            table::ViewportFrame f;
            f.width = v.width;
            f.height = v.height;
            f.from = v.from;
            return Streamed<table::ViewportFrame>::message(f);
        };
        // What is ready is taken without waiting; the wait races copies of
        // the receivers, so that a losing branch takes nothing of the stream's.
        for (;;) {
            if (stop.has_changed()) break;
            if (changes.has_changed()) {
                // Marked as seen before the slot is read. A change made during the reading then
                // counts as new and causes another look; marked afterwards, it could be lost.
                changes.mark_seen();
                const bool still = calls::lock(*service, [&](const std::optional<calls::Call>& call) {
                    return call && call->id == *id;
                });
                if (!still) break;
                continue;
            }
            bool took = false;
            // Every item taken sends the loop back to the top, so stop and call changes are
            // checked between items and voice goes first. With ten voice items and one picture
            // ready, the ten voice items go out before the picture.
            if (!co_await take(voice, took, voice_message)) break;
            if (took) continue;
            if (!co_await take(pictures, took, picture_message)) break;
            if (took) continue;
            if (!co_await take(wanted, took, wanted_message)) break;
            if (took) continue;
            if (!co_await take(viewports, took, viewport_message)) break;
            if (took) continue;
            // The index of the result follows the order of the operands: 0 is stop, 1 the change
            // counter, 2 to 5 the four channels and 6 the client's message. Adding or moving an
            // operand means changing the numbers below. For 2 to 5 the loop just goes round and
            // takes the item there.
            auto woken = co_await (moves(stop) || moves(changes) || arrives(voice) ||
                                   arrives(pictures) || arrives(wanted) || arrives(viewports) ||
                                   halves.reader.recv());
            if (woken.index() == 0) break;
            if (woken.index() == 1 && !std::get<1>(woken)) break;  // the counter's channel closed
            if (woken.index() != 6) continue;
            auto& item = std::get<6>(woken);
            // A whole message is applied before the next wait. One that was too large is skipped,
            // and another result of the read ends the stream.
            if (auto* message = std::get_if<Bytes>(&item)) {
                co_await call_frame(*service, *message, bump);
            } else if (!std::holds_alternative<transport::TooLarge>(item)) {
                break;
            }
        }
    }

    // The client is gone: its window and camera go with it.
    { auto drop = std::move(halves); }
    bool camera = false;
    bool group_window = false;
    // The flags are copied out and cleared under the lock, and acted on after it is released. With
    // an empty slot both copies stay false and nothing below runs.
    calls::lock(*service, [&](std::optional<calls::Call>& call) {
        if (!call) return;
        camera = call->camera;
        group_window = call->group_window;
        call->camera = false;
        call->window = false;
        call->group_window = false;
    });
    if (camera) {
        hub->bump();
        service->send_camera(false);
    }
    // Unlike at the start, the picture window is cleared too, and the empty asks withdraw what
    // this client had wanted from the senders.
    if (group_window) {
        service->reset_group_pictures(*id, true);
        service->say_asks(*id, {});
    }
}

}  // namespace velkarond::control

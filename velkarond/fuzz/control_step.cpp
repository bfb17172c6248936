// The control server's per-message step over any bytes, with the answering
// routines of this build or a recorder in their place: every message gets
// exactly one canonical reply of at most 262,144 bytes with a status from 0
// to 6, or opens a stream; a recorder runs at most once, for a request it
// answers. With the first byte odd, the bytes go instead to the call-media
// stream's reading of a client frame, against a recording call.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "encoding/codec.hpp"
#include "interface/request.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/control/streams.hpp"

namespace {

namespace table = velkaron_interface::table;
using velkarond::control::typed::Answerer;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "control step: %s\n", what);
    std::abort();
}

int recorded = 0;

asio::awaitable<std::vector<std::uint8_t>> recorder(const velkarond::control::typed::Hub&,
                                                    velkaron_interface::typed::Walk&,
                                                    std::span<const std::uint8_t> message) {
    ++recorded;
    auto entry = velkaron_interface::request_of(table::REQUESTS, message);
    if (!entry) fail("a recorder ran for a message that is no request");
    co_return velkarond::control::typed::answered(
        **entry, velkaron_interface::typed::reply_body((*entry)->name, table::Done{}));
}

const std::vector<Answerer>& recorders() {
    static const std::vector<Answerer> rows = [] {
        std::vector<Answerer> r(velkarond::control::typed::ANSWERERS.begin(),
                                velkarond::control::typed::ANSWERERS.end());
        for (auto& row : r)
            if (row.routine) row.routine = &recorder;
        return r;
    }();
    return rows;
}

// The build's own table, but a request that has a handler of its own runs
// the recorder: handlers need a hub, and the frame is what is fuzzed here
// (every other row still reads its arguments and refuses).
const std::vector<Answerer>& unanswered() {
    static const std::vector<Answerer> rows = [] {
        std::vector<Answerer> r(velkarond::control::typed::ANSWERERS.begin(),
                                velkarond::control::typed::ANSWERERS.end());
        for (auto& row : r)
            if (row.routine && velkarond::control::typed::has_handler(row.number)) row.routine = &recorder;
        return r;
    }();
    return rows;
}

class RecordingCall final : public velkarond::calls::Service {
  public:
    std::optional<velkarond::calls::CallId> group_call() override { return std::nullopt; }
    void reset_group_pictures(const velkarond::calls::CallId&, bool) override {}
    void say_asks(const velkarond::calls::CallId&, velkarond::calls::Asks) override {}
    void send_audio(std::vector<std::uint8_t>) override { ++told; }
    void send_frame(const velkarond::calls::Format&, std::vector<std::uint8_t>,
                    std::optional<std::uint64_t> size) override {
        if (size && *size > 255) fail("a size above 255 reached the call");
        ++told;
    }
    void window_key(const velkarond::calls::Short&, std::uint64_t size) override {
        if (size > 255) fail("a key size above 255 reached the call");
        ++told;
    }
    void set_level(const velkarond::calls::Short&, std::uint8_t) override { ++told; }
    void set_viewport(std::uint16_t w, std::uint16_t h) override {
        if (w == 0 || h == 0) fail("an empty viewport reached the call");
        ++told;
    }
    void send_camera(bool) override { ++told; }
    asio::awaitable<void> take_video_if_camera() override { co_return; }
    int told = 0;
};

void check_reply(const std::vector<std::uint8_t>& reply) {
    if (reply.size() > velkaron_interface::typed::MESSAGE_LIMIT) fail("a reply over the limit");
    auto decoded = velkaron_encoding::codec::decode(reply);
    if (!decoded || !decoded->is_record()) fail("a reply that is not one canonical record");
    const auto* status = decoded->as_record()->get(0);
    const auto* n = status ? status->as_int() : nullptr;
    if (!n || n->is_negative() || n->get() > 6) fail("a reply without a status from 0 to 6");
    if (recorded > 1) fail("a routine ran twice");
    if (recorded == 1 && n->get() != 0) fail("a recorder's reply did not pass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static asio::io_context io;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> message(data + 1, size - 1);
    recorded = 0;
    if (mode & 1) {
        asio::co_spawn(
            io,
            [message]() -> asio::awaitable<void> {
                RecordingCall call;
                call.call = velkarond::calls::Call{};
                int changes = 0;
                co_await velkarond::control::call_frame(call, message, [&] { ++changes; });
                if (changes > 1 || call.told > 2) fail("one frame did more than one thing");
            },
            asio::detached);
    } else {
        const velkarond::control::typed::Answerers rows =
            mode & 2 ? velkarond::control::typed::Answerers(recorders())
                     : velkarond::control::typed::Answerers(unanswered());
        asio::co_spawn(
            io,
            [message, rows]() -> asio::awaitable<void> {
                auto step = co_await velkarond::control::step(nullptr, rows, message);
                if (auto* reply = std::get_if<std::vector<std::uint8_t>>(&step)) {
                    check_reply(*reply);
                } else if (recorded != 0) {
                    fail("a routine ran for a stream");
                }
            },
            asio::detached);
    }
    io.run();
    io.restart();
    return 0;
}

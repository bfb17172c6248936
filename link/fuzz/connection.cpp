// Feeds arbitrary frame payloads to an established connection, and checks
// that every plaintext that decodes re-encodes to the same frames.
#include "link/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace velkaron_link;

namespace {

std::unique_ptr<conn::Conn> make_conn(Instant now) {
    conn::ConnInit init;
    init.role = conn::Role::Responder;
    std::fill(init.keys.key1.bytes().begin(), init.keys.key1.bytes().end(), 1);
    std::fill(init.keys.key2.bytes().begin(), init.keys.key2.bytes().end(), 2);
    init.local_index = 2;
    init.peer_index = 1;
    init.admission.kind = conn::Admission::Kind::Open;
    init.path = carrier::Path::udp(carrier::SocketAddr::v4(10, 0, 0, 1, 1));
    init.random = [](std::span<std::uint8_t> out) {
        for (auto& b : out) b = 0x5a;
    };
    auto c = std::make_unique<conn::Conn>(std::move(init), now);
    c->establish_for_test(now);
    return c;
}

void check_round_trip(ByteView data) {
    auto decoded = frame::decode_frames(data);
    auto* frames = std::get_if<std::vector<frame::Frame>>(&decoded);
    if (!frames) return;
    Bytes again = frame::encode_frames(*frames);
    std::size_t total = 0;
    for (const auto& f : *frames) total += f.encoded_len();
    if (total != again.size()) std::abort();
    auto back = frame::decode_frames(again);
    auto* frames2 = std::get_if<std::vector<frame::Frame>>(&back);
    if (!frames2 || *frames2 != *frames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    check_round_trip(in);

    Instant now = Instant{} + std::chrono::hours(1);
    auto owned = make_conn(now);
    conn::Conn& c = *owned;
    carrier::Path other = carrier::Path::udp(carrier::SocketAddr::v4(10, 0, 0, 9, 9));
    std::uint64_t pn = 0;
    std::size_t pos = 0;
    // Chunks: a 2-byte length, a control byte, then the payload.
    while (pos + 3 <= size && !c.is_closed()) {
        std::size_t len = (data[pos] | data[pos + 1] << 8) % 1200;
        std::uint8_t ctl = data[pos + 2];
        pos += 3;
        len = std::min(len, size - pos);
        ByteView chunk(data + pos, len);
        pos += len;
        pn += 1 + (ctl & 7);
        c.process_plaintext_for_test(chunk, pn, (ctl & 8) ? other : c.path(), now);
        if (ctl & 16) c.recv_packet(chunk, c.path(), now);
        now += std::chrono::milliseconds(ctl >> 5);
        for (int i = 0; i < 8; ++i)
            if (!c.poll_transmit(now)) break;
        if (auto t = c.poll_timeout(); t && *t <= now) c.handle_timeout(now);
        if (auto a = c.accept_stream()) {
            std::uint8_t buf[512];
            c.stream_read(
                a->id, [] {}, buf);
        }
    }
    while (c.poll_transmit(now)) {
    }
    return 0;
}

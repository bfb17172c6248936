// Datagrams of any bytes on a group call's link, handed to the link's four
// channel handlers (`passed`, `said`, `viewed`, `asked`) on a running hub:
// two devices of one account on 127.0.0.1, the first holding "Walk" and an
// entry of its call linked to the second over their session, so that both
// devices' keys are the call's known member keys. An input may also ask for
// a frame signed rightly by either device under any of the four contexts.
// None may crash; the entry's counts stay ordered and its links and tree
// agree; a voice frame the neighbour signed never drops its link.
//
// Input: records [op, length high, length low, bytes...]; op's low two bits
// pick the handler, bit 2 signs (the bytes are then a 4-byte counter and
// the payload), bit 3 picks the signer, bits 4 and 5 the context, bit 6
// makes the entry take part (a new entry) before the datagram.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/fuzz/call_fuzz_world.hpp"

namespace call_link_datagrams_fuzz {

using namespace call_fuzz_world;

constexpr std::string_view contexts[] = {mesh::frame_context, mesh::picture_context, mesh::camera_context,
                                         mesh::viewport_context};

}  // namespace call_link_datagrams_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace call_link_datagrams_fuzz;
    auto& w = world();
    w.reset(false);
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 3) {
        const std::uint8_t op = in[0];
        const std::size_t len = std::min<std::size_t>((std::size_t{in[1]} << 8) | in[2], in.size() - 3);
        const auto bytes = in.subspan(3, len);
        in = in.subspan(3 + len);
        if (op & 64) w.reset(true);
        mesh::Bytes datagram(bytes.begin(), bytes.end());
        bool rightly_by_neighbour = false;
        if ((op & 4) && bytes.size() >= 4) {
            const auto& signer = (op & 8) ? *w.two.hub : *w.one.hub;
            const std::uint32_t counter = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                          (std::uint32_t{bytes[2]} << 8) | bytes[3];
            const auto context = contexts[(op >> 4) & 3];
            const auto payload = bytes.subspan(4, std::min<std::size_t>(bytes.size() - 4, mesh::largest_payload));
            datagram = mesh::frame_of(context, signer.keys->device.signing, w.id, w.voice(signer), counter, payload);
            rightly_by_neighbour = (op & 8) && context == mesh::frame_context;
        }
        const bool linked = w.checked();
        auto& hub = *w.one.hub;
        switch (op & 3) {
            case 0: calls::passed(hub, w.session, w.id, datagram); break;
            case 1: calls::said(hub, w.session, w.id, datagram); break;
            case 2: calls::viewed(hub, w.session, w.id, datagram); break;
            default: calls::asked(hub, w.session, w.id, datagram); break;
        }
        const bool still = w.checked();
        if (linked && rightly_by_neighbour && (op & 3) == 0 && !still) fail("a rightly signed frame dropped its link");
        if (!still) w.reset(op & 64);
    }
    return 0;
}

// The system's tables over any bytes, the reader chosen by the first byte:
// rtnetlink route and neighbour replies, /proc/net/arp, /proc/net/route and
// the textual default route.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/netlink.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/portmap.hpp"

// The first byte modulo 5 picks one reader, and the rest of the input goes to it as raw bytes or
// as text. The netlink and subnet readers have their returned rows tested against a rule; the ARP
// and gateway results are dropped, so those runs only show that the reader survives the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace netlink = velkaron_platform::netlink;
    // Without a selector byte, size - 1 below would wrap around to a huge length.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0: {
            std::vector<netlink::RouteRow> rows;
            (void)netlink::read_routes(bytes, rows, [](std::uint32_t i) { return i == 1; });
            for (const auto& r : rows)
                if (r.prefix_len > 32) std::abort();
            break;
        }
        case 1: {
            std::vector<netlink::NeighbourRow> rows;
            (void)netlink::read_neighbours(bytes, rows);
            for (const auto& r : rows)
                if (r.hardware == netlink::Hardware{}) std::abort();
            break;
        }
        case 2:
            (void)velkarond::networks::arp_lookup(text, {10, 0, 0, 1});
            break;
        case 3:
            for (const auto& s : velkarond::networks::on_link_subnets(text))
                for (int i = 0; i < 4; ++i)
                    if ((s.network[i] & ~s.mask[i]) != 0) std::abort();
            break;
        default:
            (void)velkarond::portmap::default_gateway(text);
            break;
    }
    return 0;
}

// Multicast DNS reading: byte 0 chooses parse_message, parse_response or
// is_query_for; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "contact/mdns.hpp"

using namespace velkaron_contact::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto m = parse_message(in);
            if (m) {
                for (const auto& rr : m->records) {
                    // Data may end exactly at the end of the datagram but not beyond: in 40 bytes,
                    // offset 30 with length 10 passes and length 11 aborts.
                    if (rr.data_offset + rr.data_len > in.size()) std::abort();
                }
            }
            break;
        }
        case 1: {
            const auto found = parse_response(in, asio::ip::make_address("192.0.2.1"),
                                              "_velkaron._udp");
            // However many instances a datagram names, the result may reach max_instances but not
            // exceed it.
            if (found.size() > max_instances) std::abort();
            break;
        }
        // Either answer is acceptable for arbitrary bytes, so it is dropped.
        default: (void)is_query_for(in, "_velkaron-pair._udp"); break;
    }
    return 0;
}

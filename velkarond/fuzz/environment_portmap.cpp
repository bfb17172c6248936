// The router's answers over any bytes, the reader chosen by the first byte:
// PCP, the NAT-PMP address, the NAT-PMP mapping. A mapping read back keeps
// the port asked for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkarond/environment/portmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::portmap;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    switch (data[0] % 3) {
        case 0:
            if (const auto a = pcp_answer(bytes, 7171, nonce)) {
                if (const auto* m = std::get_if<Mapped>(&*a); m && m->internal_port != 7171) std::abort();
            }
            break;
        case 1:
            (void)natpmp_address(bytes);
            break;
        default:
            (void)natpmp_mapping(bytes, 7171);
            break;
    }
    return 0;
}

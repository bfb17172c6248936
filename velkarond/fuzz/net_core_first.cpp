// The first message of a Core(1) stream as any peer may send it: reading
// never fails badly, a message read back from its record is the same
// message, and only ops outside the sync protocol read as unknown.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "encoding/codec.hpp"
#include "velkarond/net/access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = velkaron_encoding::codec::decode(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    auto m = velkarond::net::from_value(*value);
    if (!m) {
        const auto& why = m.error();
        if (!why.sync && value->is_record()) std::abort();
        if (why.sync) {
            if (const auto* unknown = why.sync->get_if<velkaron_sync::error::SyncError::UnknownOp>()) {
                const auto op = unknown->op;
                if (op == 2 || op == 3 || op == 4 || op == 6 || op == 7) std::abort();
            }
        }
        (void)why.text();
        return 0;
    }
    auto again = velkarond::net::from_value(velkarond::net::to_value(*m));
    if (!again || !(*again == *m)) std::abort();
    return 0;
}

// Probe datagrams from any sender: never a crash, only 12-byte answers go
// out, and the answer limits stay within their bounds.
#include "velkarond/fuzz/known_hub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return known_fuzz::run(data, size, [](auto& known, auto& hub, auto datagram, const auto& from) {
        velkarond::known::on_probe(known, hub, datagram, from);
    });
}

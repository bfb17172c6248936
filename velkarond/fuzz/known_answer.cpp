// Answer datagrams from any sender against a sweep and a path probe in
// flight: never a crash, and each (probe, sender) is acted on at most once.
#include "velkarond/fuzz/known_hub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return known_fuzz::run(data, size, [](auto& known, auto& hub, auto datagram, const auto& from) {
        velkarond::known::on_answer(known, hub, datagram, from);
    });
}

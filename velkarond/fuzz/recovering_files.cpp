// The two readers of the recovery's files over any bytes: the first byte
// picks recovering.json or recovered.json. Bytes give a record or none,
// and a record written out reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/under.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace recovering = velkarond::recovering;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> text(data + 1, size - 1);
    if (data[0] & 1) {
        const auto record = recovering::read_recovered(text);
        if (!record) return 0;
        const auto written = recovering::recovered_text(*record);
        const auto back = recovering::read_recovered(
            std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
        if (!back || *back != *record) std::abort();
        return 0;
    }
    const auto record = recovering::read_under(text);
    if (!record) return 0;
    const auto written = recovering::under_text(*record);
    const auto back = recovering::read_under(written.bytes());
    if (!back || !(*back == *record)) std::abort();
    return 0;
}

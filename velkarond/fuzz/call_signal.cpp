// Call signals read from any decoded value: what is read writes back to a
// record that reads the same, and stays within its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_encoding::value::Value;
    auto value = Value::decode({data, size});
    if (!value) return 0;
    const auto signal = velkarond::calls::Signal::of(*value);
    if (!signal) return 0;
    if (signal->formats && signal->formats->size() > velkarond::calls::most_formats) std::abort();
    const auto again = velkarond::calls::Signal::of(Value(signal->record()));
    if (!again) std::abort();
    // A note beyond the encoding's integers comes back as its largest one.
    auto expected = *signal;
    if (expected.note && *expected.note > static_cast<std::uint64_t>(velkaron_encoding::value::Int::MAX))
        expected.note = velkaron_encoding::value::Int::MAX;
    if (*again != expected) std::abort();
    return 0;
}

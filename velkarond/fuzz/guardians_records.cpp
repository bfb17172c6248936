// The guardian records of an account state decoded from arbitrary bytes,
// as the space readers' fuzzer decodes them: the named policies and the
// nevers never crash.

#include <cstddef>
#include <cstdint>

#include "velkarond/guardians/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace state = velkaron_space::state;
    auto record = velkaron_encoding::value::Record::decode(std::span(data, size));
    if (!record) return 0;
    auto s = state::State::from_canonical(velkaron_space::entry::NodeKind::uint(1), *record);
    if (!s) return 0;
    (void)velkarond::guardians::named_in(*s);
    const auto settings = velkaron_space::account::settings(*s);
    (void)velkarond::guardians::nevers_in(settings);
    return 0;
}

// Guardian persona logs from arbitrary entries: `log_from` over any list of
// byte strings never crashes, and whatever log it builds has the asked id.
// The first byte cuts the input into entries by a length byte each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::guardians;
    std::vector<Bytes> entries;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = data[at++];
        const std::size_t take = std::min(n, size - at);
        entries.emplace_back(data + at, data + at + take);
        at += take;
    }
    Key32 wanted{};
    for (const auto& e : entries) {
        if (auto entry = IdentityEntry::decode(e); entry && entry->is_genesis()) wanted = entry->id();
        if (auto entry = IdentityEntry::decode(e)) (void)recovery_of_entry(*entry);
    }
    if (auto log = log_from(entries, wanted)) {
        if (log->id() != wanted) std::abort();
        (void)changes_of(*log, wanted);
        (void)objected(*log, wanted);
        (void)acts_on(*log, wanted);
    }
    return 0;
}

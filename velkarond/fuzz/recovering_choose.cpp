// The helper loop's choice over arbitrary carried entries and proposals:
// the person's id first, then items of a kind byte (even: an encoded entry,
// odd: a proposal), two bytes of length and their bytes; a proposal's bytes
// are a parent count, the parents and the policy, 32 bytes each. Building
// the working log and choosing never crash; a choice is one of the given
// proposals, with its keys in strictly ascending order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velkarond/recovering/choosing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace recovering = velkarond::recovering;
    using Key32 = recovering::Key32;
    if (size < 32) return 0;
    Key32 person{};
    std::copy_n(data, 32, person.begin());
    std::size_t at = 32;
    std::vector<recovering::Bytes> entries;
    std::vector<recovering::Proposal> proposals;
    while (at + 3 <= size) {
        const std::uint8_t kind = data[at];
        const std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t take = std::min(len, size - at);
        const std::uint8_t* item = data + at;
        at += take;
        if (kind % 2 == 0) {
            entries.emplace_back(item, item + take);
            continue;
        }
        recovering::Proposal p;
        p.identity = person;
        std::size_t k = 0;
        const std::size_t parents = take > 0 ? item[k++] % 8 : 0;
        for (std::size_t i = 0; i < parents && k + 32 <= take; ++i, k += 32) {
            Key32 parent{};
            std::copy_n(item + k, 32, parent.begin());
            p.parents.push_back(parent);
        }
        if (k + 32 <= take) std::copy_n(item + k, 32, p.policy.begin());
        proposals.push_back(std::move(p));
    }
    const auto log = recovering::working_log(entries, person);
    if (!log) return 0;
    if (log->id() != person) std::abort();
    const auto chosen = recovering::choose(*log, proposals);
    if (!chosen) return 0;
    if (std::ranges::find(proposals, chosen->proposal) == proposals.end()) std::abort();
    if (chosen->proposal.parents.empty()) std::abort();
    if (!std::ranges::is_sorted(chosen->keys) ||
        std::ranges::adjacent_find(chosen->keys) != chosen->keys.end()) {
        std::abort();
    }
    return 0;
}

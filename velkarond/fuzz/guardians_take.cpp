// What a recovery helper carried, read as the tending pass reads it, from
// arbitrary carried nodes: each node is a byte choosing its writer and
// person, two bytes of length and the entry's bytes. Reading and choosing
// the entries to take never crash and never decode more than the cap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/tend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Key32 = std::array<std::uint8_t, 32>;
    Key32 helper{};
    helper.fill(1);
    Key32 other{};
    other.fill(2);
    Key32 person{};
    Key32 policy{};
    std::size_t at = 0;
    // The person and the policy come first, so a real recovery can be given.
    if (size >= 64) {
        std::copy_n(data, 32, person.begin());
        std::copy_n(data + 32, 32, policy.begin());
        at = 64;
    }
    std::vector<velkaron_space::relationship::Carried> nodes;
    while (at + 3 <= size) {
        const std::uint8_t who = data[at];
        const std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t take = std::min(len, size - at);
        velkaron_space::relationship::Carried node;
        node.entry.assign(data + at, data + at + take);
        at += take;
        node.author = (who & 1) ? helper : other;
        node.identity = (who & 2) ? person : other;
        nodes.push_back(std::move(node));
    }
    const auto read = velkarond::guardians::read_carried(nodes, helper, person, policy);
    if (read.decoded > velkarond::guardians::MAX_CARRIED) std::abort();
    if (read.entries.size() + read.others.size() > read.decoded) std::abort();
    for (const auto& entry : read.others) {
        if (entry.identity() == person) std::abort();
    }
    for (const auto* entry : velkarond::guardians::of_recovery(read)) {
        if (entry->identity() != person) std::abort();
    }
    return 0;
}

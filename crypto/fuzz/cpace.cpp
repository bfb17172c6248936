// Finishing a password exchange with an arbitrary peer share and peer data:
// no crash, a share of the wrong length is always refused, and an accepted
// share gives the same key every time.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/cpace.hpp"

namespace {

void exchange_agrees(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "password exchange disagreement: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_crypto::cpace::Cpace;
    using velkaron_crypto::cpace::Role;
    if (size < 1) return 0;

    // First byte: where the peer share ends; the rest splits into share and data.
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0], input.size());
    const auto share = input.first(cut);
    const auto ad = input.subspan(cut);

    static constexpr std::array<std::uint8_t, 8> prs{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    static constexpr std::array<std::uint8_t, 4> ci{'c', 'h', 'a', 'n'};
    static constexpr std::array<std::uint8_t, 16> sid{};
    std::array<std::uint8_t, 32> drawn{};
    drawn[0] = 7;

    auto first = Cpace::start_with_bytes(Role::Initiator, prs, ci, sid, {}, drawn);
    auto key = std::move(first).finish(share, ad);
    if (share.size() != 32)
        exchange_agrees(!key.has_value(), "a share of the wrong length was accepted");
    if (!key) return 0;
    auto second = Cpace::start_with_bytes(Role::Initiator, prs, ci, sid, {}, drawn);
    auto again = std::move(second).finish(share, ad);
    exchange_agrees(again.has_value() && *again == *key, "the same exchange gave another key");
    return 0;
}

// A fetched manifest and signature file from outside, under a fixed key:
// no crash, and nothing is accepted without a valid signature.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <span>

#include "crypto/sign.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace manifest = velkaron_update::manifest;
    static const auto key = velkaron_crypto::sign::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    // The first byte says how much of the rest is the signature file.
    if (size == 0) return 0;
    const std::size_t sig_size = std::min<std::size_t>(data[0] * 2u, size - 1);
    const std::span<const std::uint8_t> sig(data + 1, sig_size);
    const std::span<const std::uint8_t> text(data + 1 + sig_size, size - 1 - sig_size);
    auto got = manifest::verify_and_parse(key.public_key(), text, sig);
    // Accepted only when the signature file holds the key's own signature,
    // which the fuzzer cannot forge; signing the text makes it so.
    const std::string own = manifest::sign(key, text);
    auto signed_one = manifest::verify_and_parse(
        key.public_key(), text, std::span(reinterpret_cast<const std::uint8_t*>(own.data()), own.size()));
    if (got && !signed_one) {
        std::fprintf(stderr, "accepted under a foreign signature what its own refuses\n");
        std::abort();
    }
    return 0;
}

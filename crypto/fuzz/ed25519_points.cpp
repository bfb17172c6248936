// Our curve arithmetic on arbitrary bytes, against the library's: a point
// decodes exactly when its encoding is canonical and the library decodes
// it, and re-encodes and doubles as the library does. With a key, a
// signature and a message after it, checking together answers as alone.

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "crypto/ed25519_group.hpp"
#include "crypto/sign.hpp"
#include "crypto/sign_together.hpp"

namespace {

void require_same(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "curve arithmetic disagreement: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ed25519 = velkaron_crypto::ed25519;
    namespace sign = velkaron_crypto::sign;
    if (size < 32) return 0;
    if (sodium_init() < 0) std::abort();
    ed25519::Encoded bytes;
    std::memcpy(bytes.data(), data, 32);

    const ed25519::Encoded identity{1};
    ed25519::Encoded library;
    // Adding the identity decodes and re-encodes canonically.
    const bool decodes = crypto_core_ed25519_add(library.data(), bytes.data(), identity.data()) == 0;
    const auto ours = ed25519::decode_canonical(bytes);
    require_same(ours.has_value() == (decodes && library == bytes), "decoding");
    if (ours) {
        require_same(ed25519::encode(*ours) == bytes, "encoding");
        ed25519::Encoded doubled;
        require_same(crypto_core_ed25519_add(doubled.data(), bytes.data(), bytes.data()) == 0, "library doubling");
        require_same(ed25519::encode(ed25519::dbl(*ours)) == doubled, "doubling");
    }

    if (size < 96) return 0;
    const std::span<const std::uint8_t, 32> key(data, 32);
    const std::span<const std::uint8_t, 64> signature(data + 32, 64);
    const std::span<const std::uint8_t> message(data + 96, size - 96);
    const bool alone = sign::verify(key, message, signature).has_value();
    sign::ChecksTogether checks;
    const bool answered = sign::verify(key, message, signature).has_value();
    require_same((answered && checks.all_pass()) == alone, "checking together");
    return 0;
}

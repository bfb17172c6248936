// Host grants on arbitrary bytes: no crash, and a grant that opens signs and opens again to
// itself. Mutated grants rarely keep a valid signature, so every decodable signed object is
// also signed again with a fixed key and opened, which takes the field checks deeper.

#include "space/grant.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "encoding/signed.hpp"

namespace {

using velkaron_space::grant::Grant;

void grant_holds(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "grant invariant broken: %s\n", what);
        std::abort();
    }
}

const velkaron_crypto::sign::SigningKey& grant_signer() {
    static const auto key = [] {
        std::array<std::uint8_t, 32> b;
        b.fill(0x9a);
        return velkaron_crypto::sign::SigningKey::from_seed(b);
    }();
    return key;
}

void exercise(const Grant& g) {
    for (const auto& e : g.endpoints) {
        (void)e.to_string();
        (void)e.socket_addr();
    }
    auto again = Grant::open(g.sign(grant_signer()));
    grant_holds(again.has_value(), "a grant opened signs and opens again");
    Grant expected = g;
    expected.signer = grant_signer().public_key();
    grant_holds(*again == expected, "a grant signed again opens to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto g = Grant::open(bytes)) exercise(*g);
    auto object = velkaron_encoding::signed_::SignedObject::decode(bytes);
    if (!object) return 0;
    velkaron_encoding::signed_::SignedObject resigned(object->body().record());
    grant_signer().sign_object(resigned);
    if (auto g = Grant::open(resigned.encode())) exercise(*g);
    return 0;
}

#pragma once
// Shared helpers of the space entry tests: fixed keys and ids, and signed bodies built by hand.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "encoding/signed.hpp"
#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/epoch.hpp"

namespace space_test {

using namespace velkaron_space::entry;
using velkaron_encoding::value::List;

inline Id32 filled_id32(std::uint8_t fill) {
    Id32 out;
    out.fill(fill);
    return out;
}

inline NodeId node(std::uint8_t fill) {
    NodeId out;
    out.fill(fill);
    return out;
}

inline std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0x11) {
    return std::vector<std::uint8_t>(n, fill);
}

inline const SigningKey& key_a() {
    static const SigningKey key = SigningKey::from_seed(filled_id32(0xa1));
    return key;
}

inline const SigningKey& key_b() {
    static const SigningKey key = SigningKey::from_seed(filled_id32(0xb1));
    return key;
}

inline const HybridKeyPair& pair_a() {
    static const HybridKeyPair pair = HybridKeyPair::from_seed(filled_id32(0xa2));
    return pair;
}

inline const HybridKeyPair& pair_b() {
    static const HybridKeyPair pair = HybridKeyPair::from_seed(filled_id32(0xb2));
    return pair;
}

inline EpochKey epoch_key(std::uint8_t fill) {
    return EpochKey::from_bytes(filled_id32(fill));
}

// Identity ids of the two writers.
inline const Id32 ALICE = filled_id32(0xaa);
inline const Id32 BOB = filled_id32(0xbb);

// The body of an ordinary entry by ALICE with one parent and no ops.
inline Record plain_body(const EpochId& epoch) {
    return Record()
        .with(0, 4u)
        .with(1, filled_id32(0x5a))
        .with(2, Value::list({Value(filled_id32(0x01))}))
        .with(3, ALICE)
        .with(4, filled_id32(0xc1))
        .with(5, List{})
        .with(7, epoch);
}

// A signed object over the body, signed by the given keys (none: unsigned).
inline SignedObject signed_by(Record body, std::initializer_list<const SigningKey*> keys) {
    SignedObject object(std::move(body));
    std::vector<SigningKey> list;
    for (const SigningKey* key : keys) list.push_back(*key);
    if (!list.empty()) velkaron_crypto::sign::sign_object(object, list);
    return object;
}

}  // namespace space_test

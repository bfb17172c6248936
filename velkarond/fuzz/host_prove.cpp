// Proof records and proof answers of any bytes, over the session double:
// a proof holds only for a signature that verifies under the root key over
// the session's message, and only then is the peer marked proven; an
// answer reads as an identity only in the form {0: 5, 1: 32 bytes}.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/sign.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace host_prove_fuzz {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// The identity's root, fixed so that inputs may carry its signatures.
const velkaron_crypto::sign::SigningKey& root() {
    static const velkaron_crypto::sign::SigningKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        return velkaron_crypto::sign::SigningKey::from_seed(seed);
    }();
    return key;
}

}  // namespace host_prove_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace host_prove_fuzz;
    if (size < 33 || size > 4096 + 33) return 0;
    // The first 32 bytes are the session's handshake hash; then a flag
    // asks for a record signed rightly, or the value as given.
    velkarond::host::Key32 hash{};
    std::copy_n(data, 32, hash.begin());
    const auto message = velkarond::host::proof_message(hash);
    const bool sign_it = data[32] & 1;
    auto decoded = Value::decode(std::span(data + 33, size - 33));
    std::optional<Value> value;
    if (decoded) value = std::move(*decoded);
    if (sign_it) {
        const auto signature = root().sign(message);
        const auto& key = root().public_key();
        Record proof = Record().with(0, std::uint64_t{5})
                           .with(1, velkaron_encoding::value::Bytes(key.begin(), key.end()))
                           .with(2, velkaron_encoding::value::Bytes(signature.begin(), signature.end()));
        if (value) proof = std::move(proof).with(3, std::move(*value));
        value = Value(std::move(proof));
    }
    // The answer side reads anything.
    const auto answer = velkarond::host::read_answer(value);
    if (answer && !(value && value->as_record())) std::abort();
    if (!value || !value->as_record()) return 0;

    velkarond::tests::BareSession session(hash);
    const velkarond::host::Key32 identity{1};
    bool marked = false;
    const auto proven = velkarond::host::prove(
        message, session, *value->as_record(),
        [&](const velkarond::host::Key32& key) -> std::optional<velkarond::host::Key32> {
            if (key != root().public_key()) return std::nullopt;
            return identity;
        },
        [&](const velkarond::host::Key32& peer) {
            if (peer != hash) std::abort();
            marked = true;
        });
    if (proven.has_value() != marked) std::abort();
    if (sign_it && !proven) std::abort();
    if (proven) {
        const auto* record = value->as_record();
        const auto* sig = record->get(2)->as_bytes();
        if (!velkaron_crypto::sign::verify(root().public_key(), message,
                                           std::span<const std::uint8_t, 64>(sig->data(), 64)))
            std::abort();
    }
    return 0;
}

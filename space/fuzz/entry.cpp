// Sealed and space entry decoding on arbitrary bytes: no crash, what decodes re-encodes to the
// same bytes, and an entry read from any signed body survives sealing and opening unchanged.
// The signature check stops mutated entries early, so every decodable signed object is also
// signed again with a fixed key and read, which takes the field checks and op reader deeper.

#include "space/entry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "crypto/derive.hpp"
#include "crypto/sign.hpp"
#include "encoding/signed.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"

namespace {

using namespace velkaron_space::entry;

void entry_holds(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "entry invariant broken: %s\n", what);
        std::abort();
    }
}

// The seed corpus is sealed under this key and signed by this key (see make_seeds.cc).
const EpochKey& fixed_key() {
    static const EpochKey key = [] {
        std::array<std::uint8_t, 32> b;
        b.fill(0x33);
        return EpochKey::from_bytes(b);
    }();
    return key;
}

const SigningKey& fixed_signer() {
    static const SigningKey key = [] {
        std::array<std::uint8_t, 32> b;
        b.fill(0xa1);
        return SigningKey::from_seed(b);
    }();
    return key;
}

void exercise(const SpaceEntry& entry) {
    (void)entry.debug();
    (void)entry.starts_epoch();
    (void)entry.profile();
    (void)velkaron_space::relationship::reach_written(entry);
    const SpaceEntry skeleton = entry.skeleton();
    entry_holds(skeleton.is_skeleton() && skeleton.id() == entry.id(), "skeleton keeps the id");
    (void)skeleton.debug();
    for (const SpaceOp& op : entry.ops()) {
        // Reading an op's record again without a resolver never fails either.
        (void)SpaceOp::from_record(op.record()).debug();
    }
}

void round_trip(const SpaceEntry& entry) {
    exercise(entry);
    auto again = SpaceEntry::decode(entry.encode());
    entry_holds(again && *again == entry, "an entry decodes from its own encoding");
    if (entry.epoch() != fixed_key().id() || entry.wraps_hash()) return;
    auto sealed = SealedEntry::seal(entry, fixed_key());
    if (!sealed) {
        entry_holds(sealed.error().kind() == Error::Kind::TooLarge, "sealing fails only by size");
        return;
    }
    auto decoded = SealedEntry::decode(sealed->encode());
    entry_holds(decoded && decoded->sealed_id() == sealed->sealed_id(), "sealed entry round trip");
    auto opened = decoded->open_with(fixed_key());
    entry_holds(opened && *opened == entry, "a sealed entry opens to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (auto sealed = SealedEntry::decode(input)) {
        entry_holds(sealed->encode() == std::vector<std::uint8_t>(input.begin(), input.end()),
                    "a sealed entry re-encodes to its bytes");
        entry_holds(sealed->sealed_id() == velkaron_crypto::derive::hash(input), "sealed id");
        const auto record = sealed->record();
        const auto ciphertext = record.bytes(velkaron_space::numbers::sealed_field::CIPHERTEXT);
        entry_holds(ciphertext && std::ranges::equal(*ciphertext, sealed->ciphertext()),
                    "the ciphertext lies where the encoding puts it");
        // Read in place or built whole, a decoded entry holds what its record holds.
        namespace sealed_field = velkaron_space::numbers::sealed_field;
        const auto kind = record.kind();
        entry_holds(kind && kind->as_number() == velkaron_space::numbers::SEALED_ENTRY_KIND, "kind");
        const auto epoch = record.bytes_n<16>(sealed_field::EPOCH);
        entry_holds(epoch && std::ranges::equal(*epoch, sealed->epoch()), "epoch");
        const auto nonce = record.bytes_n<24>(sealed_field::NONCE);
        entry_holds(nonce && std::ranges::equal(*nonce, sealed->nonce()), "nonce");
        entry_holds(record.contains(sealed_field::WRAPS) == (sealed->wraps() != nullptr), "wraps");
        entry_holds(record.empty() || record.fields().back().first <= sealed_field::WRAPS, "fields");
        (void)sealed->debug();
        Keyring ring;
        ring.add(fixed_key());
        if (auto opened = sealed->open(ring, std::span<const HybridKeyPair>{})) {
            round_trip(opened->entry);
        }
    }

    if (auto entry = SpaceEntry::decode(input)) {
        entry_holds(entry->encode() == std::vector<std::uint8_t>(input.begin(), input.end()),
                    "an entry re-encodes to its bytes");
        round_trip(*entry);
    }

    if (auto object = SignedObject::decode(input)) {
        SignedObject resigned(object->body().record());
        fixed_signer().sign_object(resigned);
        if (auto entry = SpaceEntry::from_signed(std::move(resigned))) round_trip(*entry);
    }
    return 0;
}

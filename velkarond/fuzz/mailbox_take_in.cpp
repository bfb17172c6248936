// take_in over envelope bytes under the token of a space whose epoch key is
// held: the bytes as they stand, or arbitrary plaintext sealed under the
// key, so that the readers behind a tag that verifies are reached too.
// Only an envelope that opens to an entry may reach the ingest, and only
// that entry; a pull is asked only for an envelope that names its epoch.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/aead.hpp"
#include "platform/runtime.hpp"
#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/tests/mailbox_intake.hpp"

namespace mailbox_take_in {

namespace mb = velkarond::mailbox;
using velkaron_encoding::value::Record;
using velkarond::tests::mailbox_intake::filled;
using velkarond::tests::mailbox_intake::Intake;

velkaron_platform::runtime::Runtime& runtime() {
    static velkaron_platform::runtime::Runtime r(1, "fuzz-take-in");
    return r;
}

mb::Bytes sealed_plain(const Intake& in, std::span<const std::uint8_t> plain) {
    auto [nonce, sealed] = velkaron_crypto::aead::xchacha20poly1305_encrypt_random(in.key, {}, plain);
    return Record().with(0, mb::envelope_kind).with(1, in.epoch).with(2, nonce).with(3, std::move(sealed)).encode();
}

}  // namespace mailbox_take_in

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mailbox_take_in;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    Intake in;
    in.key_held = (mode & 0x10) == 0;
    in.more = (mode & 0x20) != 0;
    in.counts = (mode & 0x40) == 0;
    if (mode & 0x80) in.ingest_fails = "refused";
    // Some heads held, so that a notice finds some and misses others.
    in.held = {filled<32>(0), filled<32>(1)};
    mb::Held held;
    held.token = in.token;
    held.seq = 1;
    switch (mode % 3) {
        case 0: held.envelope.assign(rest.begin(), rest.end()); break;
        case 1: held.envelope = sealed_plain(in, rest); break;
        default: held.envelope = mb::seal(in.epoch, in.key, rest); break;
    }
    const auto opened = mb::open_envelope(held.envelope, in.key);
    const auto epoch = mb::epoch_of(held.envelope);
    // The key take_in may use: the epoch's, when held.
    const bool keyed = in.key_held && epoch && *epoch == in.epoch;
    const bool keep = runtime().handle().block_on(mb::take_in(in, held));

    const auto* entry = std::get_if<mb::EntryBytes>(&opened);
    if (!entry || !keyed) {
        if (!in.ingested.empty() || in.passed_on != 0) std::abort();
    } else if (in.ingested.size() != 1 || in.ingested.front() != entry->bytes) {
        std::abort();
    }
    if (!epoch && (keep || in.pulls != 0)) std::abort();
    if (keyed && std::holds_alternative<mb::Nothing>(opened) && (keep || in.pulls != 0)) std::abort();
    if (in.passed_on > 1 || in.pulls > 2) std::abort();
    return 0;
}

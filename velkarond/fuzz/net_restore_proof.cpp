// Restore-proof messages of any bytes: reading never fails badly, only a
// prove request (op 5) reaches the proof check, and the outcome is one of
// proven, refused with 1 or 3, or closing an unproven session.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkarond/net/restore_proof.hpp"
#include "velkarond/net/stream_table.hpp"

namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The extra 1 is for the leading flag byte, so the message itself may be exactly as long as
    // the limit.
    if (size == 0 || size > velkarond::net::limit::proof + 1) return 0;
    const bool unproven = data[0] & 1;
    auto value = Value::decode(std::span(data + 1, size - 1));
    if (!value) return 0;
    bool asked = false;
    // The callback stands in for the real check and judges by length alone: a 32-byte field 1 and
    // a 64-byte field 2 pass. That lets the fuzzer reach the proven outcome without making a
    // signature.
    const auto outcome = velkarond::host::answer_proof(
        *value,
        [&](const Record& proof) -> std::optional<velkarond::net::Key32> {
            // Set before the fields are looked at, so a malformed proof still counts as having
            // been asked about.
            asked = true;
            const auto* key = proof.get(1);
            const auto* sig = proof.get(2);
            if (!key || !key->as_bytes() || key->as_bytes()->size() != 32) return std::nullopt;
            if (!sig || !sig->as_bytes() || sig->as_bytes()->size() != 64) return std::nullopt;
            return velkarond::net::Key32{};
        },
        unproven);
    const auto* record = value->as_record();
    const auto* op = record ? record->get(0) : nullptr;
    // Worked out from the value separately from answer_proof, so the two can be held against each
    // other.
    const bool prove = op && op->as_int() && op->as_int()->get() == 5;
    // Holds both ways: op 5 must reach the callback, and nothing else may.
    if (asked != prove) std::abort();
    if (std::holds_alternative<velkarond::host::Proven>(outcome) && !prove) std::abort();
    if (const auto* refused = std::get_if<velkarond::host::Refused>(&outcome)) {
        // A failed proof is refused with 1, any other message with 3. On an unproven session the
        // latter must close instead: op 4 with data[0] at 1 gives CloseFirst, with data[0] at 0 it
        // gives Refused 3.
        if (refused->code != (prove ? 1u : 3u)) std::abort();
        if (!prove && unproven) std::abort();
    }
    if (std::holds_alternative<velkarond::host::CloseFirst>(outcome) && (prove || !unproven)) std::abort();
    return 0;
}

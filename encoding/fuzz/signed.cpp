// Signed-object decoding on arbitrary bytes: no crash, and every accepted
// object re-encodes to exactly the bytes it came from, with an id and a
// signing message that do not depend on how it was reached; decoding takes
// exactly what reading its record takes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "encoding/signed.hpp"

namespace {

void signed_agrees(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "signed object disagreement: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkaron_encoding::signed_::SignedObject;
    const std::span<const std::uint8_t> bytes(data, size);

    auto object = SignedObject::decode(bytes);
    // The usual form is read without its outer record: it takes exactly what the record does.
    auto record = velkaron_encoding::value::Record::decode(bytes);
    std::optional<SignedObject> read;
    if (record) {
        if (auto from_record = SignedObject::from_record(*record)) read = std::move(*from_record);
    }
    signed_agrees(object.has_value() == read.has_value(),
                  "decoding and reading the record disagree");
    if (!object) return 0;
    signed_agrees(*object == *read, "decoding and reading the record give different objects");
    signed_agrees(object->encode() == std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                  "accepted object does not re-encode to itself");

    auto again = SignedObject::from_body(object->body_bytes());
    signed_agrees(again.has_value(), "body of an accepted object does not decode");
    again->replace_signatures(object->signatures());
    signed_agrees(*again == *object, "rebuilt object differs");
    signed_agrees(again->id() == object->id(), "object id differs");
    signed_agrees(again->signing_message() == object->signing_message(), "signing message differs");
    return 0;
}

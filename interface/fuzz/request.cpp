// Request decoding on arbitrary bytes, then the argument reader of the request found.
#include "interface/fuzz/check.hpp"
#include "interface/tests/schema.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::test_schema;
namespace fz = velkaron_interface::fuzz;

// Reads the whole message, key 0 included, as the arguments of the entry already found, then
// encodes them and reads the result. The second reading is compared by value, and the bytes
// themselves are not compared.
template <class A>
void args(const typed::Request& entry, std::span<const std::uint8_t> m) {
    auto a = typed::read_args<A>(entry, m);
    if (!a) {
        // Status 3 belongs to the lookup of the number; here the entry is known, so a refusal can
        // only be about the message.
        fz::require(a.error().status == 2, "an argument refusal without status 2");
        fz::settled_text(m, a.error().message);
        return;
    }
    // Finding the entry proves nothing about the bytes after key 0, so the argument reader must
    // have established this itself.
    fz::require(velkaron_encoding::codec::check_record(m).has_value(), "read bytes that are not canonical");
    auto again = typed::request_message(entry, *a);
    fz::require(again.has_value(), "read arguments do not encode");
    auto back = typed::read_args<A>(entry, *again);
    fz::require(back && *back == *a, "written arguments read differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> m(data, size);
    auto entry = request_of(REQUESTS, m);
    auto decoded = decode_record(REQUESTS, m);
    if (!entry) {
        fz::require(entry.error().status == 2 || entry.error().status == 3, "a refusal of another status");
        fz::require(!entry.error().message.empty(), "a refusal without a text");
        // Only this direction is a failure: the streaming form may find an entry in a message
        // whose later bytes do not decode.
        if (decoded) fz::fail("the decoded form accepts what the streaming form refuses");
        return 0;
    }
    // The streaming form reads key 0 alone: when the whole message decodes, both agree.
    if (decoded) fz::require(decoded->entry == *entry, "the two forms find different entries");
    // Each case pairs a request number with its argument type. A number without a case is read as
    // NoArgs, so its own reader is not exercised here.
    switch ((*entry)->number) {
        case 2:
            args<StatusArgs>(**entry, m);
            break;
        case 30:
            args<ContactArgs>(**entry, m);
            break;
        case 34:
            args<MessagesArgs>(**entry, m);
            break;
        case 72:
            args<GroupAddArgs>(**entry, m);
            break;
        case 207:
            args<WindowArgs>(**entry, m);
            break;
        default:
            args<NoArgs>(**entry, m);
    }
    return 0;
}

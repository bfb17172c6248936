// Reply reading on arbitrary bytes, in the streaming and the decoded form.
#include "interface/fuzz/check.hpp"
#include "interface/tests/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkaron_interface;
    using namespace velkaron_interface::test_schema;
    std::span<const std::uint8_t> m(data, size);
    fuzz::reply_round_trip<StatusReply>("status", m);
    fuzz::reply_round_trip<InspectReply>("inspect", m);
    fuzz::reply_round_trip<MessagesReply>("messages", m);
    auto decoded = typed::reply_record(m);
    auto streamed = typed::read_reply_into<Done>("x", m);
    // Both forms agree on a refusal they both read.
    if (!decoded && !streamed) {
        auto* a = std::get_if<typed::Failed>(&decoded.error());
        auto* b = std::get_if<typed::Failed>(&streamed.error());
        if (a && b) fuzz::require(*a == *b, "the two forms read different refusals");
    }
    return 0;
}

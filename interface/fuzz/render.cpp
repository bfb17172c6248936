// The one-line rendering of arbitrary bytes in every mode: never a crash.
#include "interface/fuzz/check.hpp"
#include "interface/render.hpp"
#include "interface/tests/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkaron_interface;
    using namespace velkaron_interface::test_schema;
    std::span<const std::uint8_t> m(data, size);
    // Arguments start at key 1 in requests and stream messages, but at key 2 in replies, where key
    // 1 is the "why" beside the status.
    const auto a = render(m, RenderMode::Request, GROUP_ADD.args, 1, REQUESTS);
    const auto b = render(m, RenderMode::Reply, STATUS.reply, 2, REQUESTS);
    const auto c = render(m, RenderMode::Stream, EVENT_CHANGED.args, 1, EVENTS);
    const auto d = render(m, RenderMode::Reply, INSPECT.reply, 2, REQUESTS);
    fuzz::require(!a.empty() && !b.empty() && !c.empty() && !d.empty(), "an empty rendering");
    // A record that decodes renders from '{' and a refusal from "(not one record: ", so equal
    // first characters show that the mode has no part in that choice.
    fuzz::require(a.front() == b.front(), "modes disagree on whether the bytes are one record");
    return 0;
}

/*
 * Encodes a request's outcome as one message: a success gets status 0 under key 0, a refusal gets
 * its status, its text and, if present, its position.
 */
#include "velkarond/apps/endpoint.hpp"

namespace velkarond::apps {

Bytes reply(Result result) {
    Record out;
    if (result) {
        out = std::move(*result).with(0, std::uint64_t{0});
    } else {
        out = Record().with(0, result.error().status).with(1, result.error().message);
        if (result.error().number) out = std::move(out).with(2, *result.error().number);
    }
    auto bytes = out.encode();
    // Exactly 262144 bytes still fit; one more and the whole answer gives way to a short refusal.
    if (bytes.size() > MESSAGE)
        return Record()
            .with(0, TOO_LARGE)
            .with(1, std::string("the answer would be larger than a message: ask for less"))
            .encode();
    return bytes;
}

}  // namespace velkarond::apps

// Endpoints from arbitrary text and arbitrary records: no crash; a parsed endpoint is usable,
// and one whose host is an address shows a text that parses back to the same record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "space/grant.hpp"

namespace {

using velkaron_space::grant::Endpoint;

void endpoint_holds(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "endpoint invariant broken: %s\n", what);
        std::abort();
    }
}

void exercise(const Endpoint& e) {
    (void)e.host();
    (void)e.port();
    (void)e.socket_addr();
    (void)e.usable();
    (void)e.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto e = Endpoint::parse(text)) {
        exercise(*e);
        endpoint_holds(e->usable(), "a parsed endpoint is usable");
        if (e->record().get(2)->as_bytes()) {
            auto again = Endpoint::parse(e->to_string());
            endpoint_holds(again && *again == *e, "an address endpoint parses from its text form");
        }
    }
    if (auto record = velkaron_encoding::value::Record::decode(std::span(data, size)))
        exercise(Endpoint::from_record(*record));
    return 0;
}

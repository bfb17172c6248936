// Source texts from outside: no crash, and plain http is accepted only for
// an authority that is a host of this machine and an optional port.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/source.hpp"
#include "update/text.hpp"

namespace fuzz_update_source {

bool loopback(std::string_view authority) {
    for (const std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (authority == host) return true;
        // The size test asks for at least one digit after the colon: "localhost:8080" passes,
        // "localhost:" does not, and "localhost.example:80" fails at the dot.
        if (authority.starts_with(host) && authority.size() > host.size() + 1 && authority[host.size()] == ':' &&
            authority.substr(host.size() + 1).find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace fuzz_update_source

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace source = velkaron_update::source;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = source::Source::parse(text);
    // A refused text is a good outcome; only accepted ones are checked.
    if (!got) return 0;
    const auto* url = std::get_if<source::Url>(&got->where);
    if (url == nullptr) return 0;
    if (url->address.ends_with('/')) {
        std::fprintf(stderr, "an address kept a trailing slash\n");
        std::abort();
    }
    if (url->address.starts_with("http://")) {
        const std::string_view rest = std::string_view(url->address).substr(7);
        if (!fuzz_update_source::loopback(rest.substr(0, rest.find_first_of("/?#")))) {
            std::fprintf(stderr, "plain http accepted for another host\n");
            std::abort();
        }
    }
    return 0;
}

// The UPnP readers over any text, chosen by the first byte: the SSDP
// location, address splitting, the description, element text and the HTTP
// answer. Whatever they accept names only a literal address and a plain path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/environment/upnp.hpp"

namespace {

bool plain(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::upnp;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            (void)location(text);
            break;
        case 1:
            if (const auto s = split_url(text); s && !plain(s->second)) std::abort();
            break;
        case 2:
            if (const auto g = gateway_in(text, "http://192.168.1.1:5000/d"); g && !plain(g->path)) std::abort();
            break;
        case 3:
            (void)tag(text, "controlURL");
            break;
        default:
            (void)read_answer(text);
            break;
    }
    return 0;
}

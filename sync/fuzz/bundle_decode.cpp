// Bundle::decode on arbitrary bytes, then messages with a fixed key pair: no crash; every message
// that comes out is an objects message.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto keys =
        velkaron_crypto::hybrid::HybridKeyPair::from_seed(std::vector<std::uint8_t>{'f', 'u', 'z', 'z'});
    auto b = velkaron_sync::bundle::Bundle::decode(std::span(data, size));
    if (!b) {
        (void)b.error().message();
        return 0;
    }
    auto messages = b->messages(&keys);
    if (!messages) return 0;
    for (const auto& m : *messages)
        if (!m.objects()) std::abort();
    return 0;
}

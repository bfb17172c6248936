#include "link/endpoint.hpp"

#include <cstring>

#include "crypto/random.hpp"

namespace velkaron_link::endpoint {

EndpointConfig::EndpointConfig(std::shared_ptr<const velkaron_crypto::hybrid::HybridKeyPair> k,
                               std::shared_ptr<const directory::PeerDirectory> d)
    : keys(std::move(k)), directory(std::move(d)) {}

conn::Settings EndpointConfig::settings() const {
    conn::Settings s;
    s.agent = agent;
    s.rekey_after = rekey_after;
    s.idle_timeout = idle_timeout;
    s.ping_timeout = ping_timeout;
    s.establish_timeout = establish_timeout;
    s.keepalive = keepalive;
    s.rekey_packets = rekey_packets;
    return s;
}

std::size_t KeyHash::operator()(const Key32& k) const noexcept {
    // Keys are public but chosen by peers; mix with a per-process seed.
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        velkaron_crypto::random::fill_random({reinterpret_cast<std::uint8_t*>(&s), sizeof s});
        return s;
    }();
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    std::uint64_t h = (a ^ seed) * 0x9E3779B97F4A7C15ull;
    h ^= (b + seed) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace velkaron_link::endpoint

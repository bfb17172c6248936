#include "link/packet.hpp"

#include <cstdlib>
#include <cstring>

#include "crypto/derive.hpp"

namespace velkaron_link::packet {

void write_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void write_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t read_u32(ByteView p, std::size_t at) {
    if (at + 4 > p.size()) std::abort();
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[at + i];
    return v;
}
std::uint64_t read_u64(ByteView p, std::size_t at) {
    if (at + 8 > p.size()) std::abort();
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[at + i];
    return v;
}

std::array<std::uint8_t, 16> data_header(std::uint8_t phase, std::uint32_t receiver,
                                         std::uint64_t number) {
    std::array<std::uint8_t, 16> h{};
    h[0] = kind_data;
    h[1] = phase;
    write_u32(h.data() + 4, receiver);
    write_u64(h.data() + 8, number);
    return h;
}

void data_nonce(std::uint64_t number, std::uint8_t (&out)[12]) {
    std::memset(out, 0, 4);
    write_u64(out + 4, number);
}

std::array<std::uint8_t, 8> relay_header(std::uint32_t relay_id) {
    std::array<std::uint8_t, 8> h{kind_relayed, 0, 0, 0};
    write_u32(h.data() + 4, relay_id);
    return h;
}

std::optional<std::pair<std::uint32_t, ByteView>> parse_relayed(ByteView p) {
    if (p.size() < 9 || p[0] != kind_relayed || p[1] || p[2] || p[3]) return std::nullopt;
    return std::pair{read_u32(p, 4), p.subspan(8)};
}

Key32 mac1_key(const Key32& static_public) {
    return velkaron_crypto::derive::hash_parts({text_bytes("velkaron 1 mac1"), static_public});
}

std::array<std::uint8_t, 16> mac1(const Key32& key, ByteView bytes) {
    Key32 full = velkaron_crypto::derive::keyed_hash(key, bytes);
    std::array<std::uint8_t, 16> out;
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

void seal_macs(std::span<std::uint8_t> p, std::size_t offset, const Key32& key) {
    if (offset + 32 > p.size()) std::abort();
    auto m = mac1(key, ByteView(p.data(), offset));
    std::memcpy(p.data() + offset, m.data(), 16);
    std::memset(p.data() + offset + 16, 0, 16);
}

bool check_mac1(ByteView p, std::size_t offset, const Key32& key) {
    if (offset + 16 > p.size()) return false;
    auto m = mac1(key, p.first(offset));
    return velkaron_crypto::derive::ct_eq(m, p.subspan(offset, 16));
}

bool mac2_is_zero(ByteView p, std::size_t mac1_offset) {
    if (mac1_offset + 32 > p.size()) return false;
    std::uint8_t acc = 0;
    for (std::size_t i = mac1_offset + 16; i < mac1_offset + 32; ++i) acc |= p[i];
    return acc == 0;
}

}  // namespace velkaron_link::packet

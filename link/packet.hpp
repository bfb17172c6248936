#pragma once
// Byte layouts of link packets and the handshake message MACs.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "link/bytes.hpp"

namespace velkaron_link::packet {

inline constexpr std::uint8_t kind_initiation = 1;
inline constexpr std::uint8_t kind_response = 2;
inline constexpr std::uint8_t kind_data = 4;
inline constexpr std::uint8_t kind_relayed = 5;

inline constexpr std::size_t initiation_size = 1216;
inline constexpr std::size_t response_size = 1180;
inline constexpr std::size_t initiation_mac1 = 1184;
inline constexpr std::size_t response_mac1 = 1148;
inline constexpr std::size_t max_packet = 1232;
inline constexpr std::size_t max_data_packet = 1224;
inline constexpr std::size_t min_data_packet = 32;
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t max_plaintext = max_data_packet - header_size - tag_size;  // 1192

std::array<std::uint8_t, 16> data_header(std::uint8_t phase, std::uint32_t receiver,
                                         std::uint64_t number);
void data_nonce(std::uint64_t number, std::uint8_t (&out)[12]);
std::array<std::uint8_t, 8> relay_header(std::uint32_t relay_id);
std::optional<std::pair<std::uint32_t, ByteView>> parse_relayed(ByteView packet);

Key32 mac1_key(const Key32& static_public);
std::array<std::uint8_t, 16> mac1(const Key32& key, ByteView bytes);
void seal_macs(std::span<std::uint8_t> packet, std::size_t offset, const Key32& key);
bool check_mac1(ByteView packet, std::size_t offset, const Key32& key);
bool mac2_is_zero(ByteView packet, std::size_t mac1_offset);

std::uint32_t read_u32(ByteView p, std::size_t at);
std::uint64_t read_u64(ByteView p, std::size_t at);
void write_u32(std::uint8_t* p, std::uint32_t v);
void write_u64(std::uint8_t* p, std::uint64_t v);

}  // namespace velkaron_link::packet

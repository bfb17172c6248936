#pragma once
// A small multicast DNS reader and writer, just large enough for this
// system's two services: IPv4 only, names never compressed, TTL 120.
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkaron_contact::mdns {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint16_t type_a = 1;
inline constexpr std::uint16_t type_ptr = 12;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_srv = 33;
inline constexpr std::uint32_t ttl = 120;
// The receive buffer: a longer datagram is dropped.
inline constexpr std::size_t max_datagram = 9000;
// Instances taken from one datagram.
inline constexpr std::size_t max_instances = 4;
// Pointers followed within one name.
inline constexpr std::size_t max_pointers = 16;
// The longest name in wire form, as DNS allows.
inline constexpr std::size_t max_name_wire = 255;

struct ServiceInfo {
    std::string service;
    std::string instance;
    std::vector<std::string> txt;
    std::string host;
    std::vector<asio::ip::address_v4> addresses;
    std::uint16_t port = 0;
};

struct Found {
    std::string instance;
    std::vector<std::string> txt;
    asio::ip::udp::endpoint address;
    asio::ip::address sender;
};

struct Rr {
    std::string owner;
    std::uint16_t type = 0;
    std::size_t data_offset = 0;
    std::size_t data_len = 0;
};

struct Message {
    std::vector<std::string> questions;
    std::vector<Rr> records;
    bool response = false;
};

struct Name {
    std::string text;
    // Where the caller goes on after the name.
    std::size_t next = 0;
};

// A name read at `offset`: lower-cased labels joined by '.'. None when it
// runs off the message, takes a 17th pointer or passes 255 bytes in wire form.
std::optional<Name> read_name(Bytes msg, std::size_t offset);
std::optional<Message> parse_message(Bytes msg);

// Labels of at most 63 bytes, empty pieces skipped, no compression.
void write_name(std::vector<std::uint8_t>& out, std::string_view name);
void write_rr(std::vector<std::uint8_t>& out, std::string_view owner, std::uint16_t type,
              std::uint16_t klass, Bytes data);

std::vector<std::uint8_t> build_query(std::string_view service);
std::vector<std::uint8_t> build_announcement(const ServiceInfo& info);
bool is_query_for(Bytes datagram, std::string_view service);
std::vector<Found> parse_response(Bytes datagram, const asio::ip::address& sender,
                                  std::string_view service);

}  // namespace velkaron_contact::mdns

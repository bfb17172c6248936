#pragma once
// What configured peer names resolved to, kept in resolved.json so that a
// peer stays reachable while the name service is briefly unavailable. No
// state in memory: every call reads the file and may rewrite it whole.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::resolved {

inline constexpr std::size_t kept_names = 256;
// How long one name lookup may take before it counts as no answer.
inline constexpr std::chrono::seconds lookup_limit{4};

// One remembered answer.
struct Resolved {
    std::vector<SocketAddr> addrs;  // in the resolver's order
    std::uint64_t at = 0;           // seconds since the Unix epoch when stored

    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Text as written in the settings -> its last answer, in byte order.
using Answers = std::map<std::string, Resolved>;

// {text: {"addrs": [address text, ...], "at": seconds}}, indented by two
// spaces.
std::string encode(const Answers& answers);
// An object of such entries, each with both members, every address one that
// parses; anything else does not read.
std::optional<Answers> parse(std::string_view text);

// The addresses a host:port text gives: at once for an address literal,
// else from the system resolver on the blocking pool of the current
// runtime, within lookup_limit. None when it does not resolve.
asio::awaitable<std::optional<std::vector<SocketAddr>>> lookup(std::string text);

// The addresses to try for `text` given the lookup's answer: a fresh answer
// is remembered (the oldest entries dropped past 256) and returned; without
// one, what the text gave before, possibly nothing.
std::vector<SocketAddr> remembered(const std::filesystem::path& file, std::string_view text,
                                   const std::optional<std::vector<SocketAddr>>& answer,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkarond::resolved

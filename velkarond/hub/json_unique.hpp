#pragma once
// Parsing a JSON state file that must not name a member twice in one
// object: the document parser alone would keep the last one silently.

#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

namespace velkarond {

// The document, or none when it is not JSON or repeats a member.
std::optional<nlohmann::ordered_json> parse_unique(std::span<const std::uint8_t> file);

}  // namespace velkarond

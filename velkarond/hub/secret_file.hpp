#pragma once
// Reading a small file that holds secrets into a buffer that is wiped.

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "velkarond/hub/wiped.hpp"

namespace velkarond {

// The whole file in a wiped buffer; none when it does not exist.
std::expected<std::optional<Wiped>, std::error_code> read_secret_file(const std::filesystem::path& path);

}  // namespace velkarond

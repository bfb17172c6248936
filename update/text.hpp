#pragma once
// Bytes from outside (child output, file names, raw paths) shown as text:
// sequences that are not UTF-8 become U+FFFD, the rest is kept as it is.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velkaron_update::text {

// Each maximal invalid part of the bytes becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);
// The length of the longest well-formed UTF-8 start of the bytes.
std::size_t valid_up_to(std::string_view bytes);

// A path's raw bytes as text.
inline std::string of_path(const std::filesystem::path& path) {
    return lossy(std::string_view(path.native()));
}

// The text without the white space (Unicode's White_Space set) at its ends.
std::string_view trim(std::string_view text);

}  // namespace velkaron_update::text

#pragma once
// What this program is: its version, the revision and date it was built
// from, its target and the key its releases must be signed with. The values
// come from the configure step.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkaron_update::build_info {

namespace values {
extern const char* const version;
extern const char* const commit;
extern const char* const date;
extern const char* const target;
// 64 hex digits, or empty for a build without a release key.
extern const char* const release_key_hex;
extern const char* const stable_source;
}  // namespace values

using Key = std::array<std::uint8_t, 32>;

std::string_view version();
std::string_view commit();
std::string_view date();
std::string_view target();
// The key release manifests must be signed with; none in a build without one.
std::optional<Key> release_key();
// The compiled-in default stable release source.
std::string_view stable_source();

// Whether the text after the version's first "-" is "dev" or begins "dev.".
bool is_dev_version(std::string_view version);
bool is_dev_build();

// The first 16 bytes of the key's BLAKE3 hash as 32 lower-case hex digits in
// eight groups of four: 39 characters.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key);

// Five lines, values from the fourteenth column; a build without a release
// key says so on the last.
std::string report();

}  // namespace velkaron_update::build_info

#pragma once
// The signed release manifest: which version a release is and, per target,
// the file to download with its size and hashes; its text form, the message
// its detached signature covers, and the order in which a fetched one is
// checked and read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sign.hpp"
#include "update/error.hpp"

namespace velkaron_update::manifest {

using Hash = std::array<std::uint8_t, 32>;

struct Artifact {
    std::string target;
    std::string file;
    std::uint64_t size = 0;
    Hash blake3{};
    std::optional<Hash> sha256;

    bool operator==(const Artifact&) const = default;
};

struct Manifest {
    // A valid version, kept as written.
    std::string version;
    // In the file's order; at least one, one per target.
    std::vector<Artifact> artifacts;
    std::optional<std::string> commit;
    std::optional<std::string> date;

    static error::Result<Manifest> parse(std::string_view text);
    std::string render() const;
    // The target's own artifact; for a "-linux-gnu" target without one, its
    // "-linux-musl" build.
    const Artifact* artifact_for(std::string_view target) const;

    bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view manifest_name = "manifest";
inline constexpr std::string_view signature_name = "manifest.sig";

// The bytes a release signature covers: a fixed first line, then the
// manifest exactly as stored.
std::vector<std::uint8_t> signing_message(std::span<const std::uint8_t> manifest);

// The contents of the signature file: 128 lower-case hex digits and a line feed.
std::string sign(const velkaron_crypto::sign::SigningKey& key, std::span<const std::uint8_t> manifest);

// Checks the signature with the release key first; only then are the
// manifest's bytes decoded and parsed.
error::Result<Manifest> verify_and_parse(std::span<const std::uint8_t, 32> release_key,
                                         std::span<const std::uint8_t> manifest,
                                         std::span<const std::uint8_t> signature);

// 32 bytes from exactly 64 hex digits of either case.
error::Result<Hash> parse_hash(std::string_view text, std::size_t line);

// 1 to 255 bytes of ASCII letters, digits, "+", "-", "." and "_", not
// beginning with ".".
bool valid_file_name(std::string_view name);

}  // namespace velkaron_update::manifest

#pragma once
// Content-defined chunking with a rolling gear hash: equal content gives
// equal chunks wherever it lies in a stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkaron_blob::chunker {

inline constexpr std::size_t MIN_CHUNK = 16384;
inline constexpr std::size_t NORMAL_CHUNK = 65536;
inline constexpr std::size_t MAX_CHUNK = 262144;
inline constexpr std::uint64_t STRICT_THRESHOLD = std::uint64_t{1} << 46;
inline constexpr std::uint64_t LOOSE_THRESHOLD = std::uint64_t{1} << 50;

using GearTable = std::array<std::uint64_t, 256>;

// Entry i: the first 8 bytes, little-endian, of BLAKE3("velkaron 1 gear" || i).
// Built once per process on first use.
const GearTable& gear();

// The length of the first chunk of data: 0 for empty data, else 1 to
// MAX_CHUNK. Bytes past the first MAX_CHUNK are never looked at.
std::size_t cut(std::span<const std::uint8_t> data);

// The end offset of every chunk, ascending; the last equals data.size().
std::vector<std::size_t> chunk_boundaries(std::span<const std::uint8_t> data);

// The chunk ends `cut` gives from offset 0, ascending: to the end of data
// when `final`, else only while a whole MAX_CHUNK of data remains ahead.
// The hash looks at only its last 64 bytes, so the positions where it
// passes a test are found on up to `threads` threads at once, each over its
// own stretch; the chunks are then cut from those alone.
std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data, bool final, std::size_t threads);

}  // namespace velkaron_blob::chunker

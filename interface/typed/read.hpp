#pragma once
// Typed readers on the cursor. Each reads one value at the cursor, refusing another type with
// "{path} should be {word}"; a breach of the canonical form is the malformed outcome.

#include <cstdint>
#include <string>

#include "encoding/codec.hpp"
#include "interface/typed/at.hpp"
#include "interface/typed/refusal.hpp"
#include "interface/typed/values.hpp"

namespace velkaron_interface::typed {

using velkaron_encoding::codec::Cursor;
using velkaron_encoding::codec::Head;

// Containers met at this depth or deeper are refused.
inline constexpr std::uint32_t MAX_DEPTH = velkaron_encoding::codec::MAX_DEPTH;
// A list reserves room for at most this many items before reading any.
inline constexpr std::uint64_t LIST_RESERVE = 256;

Outcome read_uint(Cursor& c, const At& path, std::uint64_t& out);
Outcome read_int(Cursor& c, const At& path, std::int64_t& out);
Outcome read_bool(Cursor& c, const At& path, bool& out);
Outcome read_text(Cursor& c, const At& path, std::string& out);
Outcome read_bytes(Cursor& c, const At& path, Bytes& out);
// Bytes of exactly n: another length gives "{path} should be {n} bytes".
Outcome read_exact(Cursor& c, const At& path, std::uint8_t* out, std::size_t n);
Outcome read_reference(Cursor& c, const At& path, Reference& out);
Outcome read_kind(Cursor& c, const At& path, Kind& out);
Outcome read_scalar(Cursor& c, const At& path, Scalar& out);

// The head of a list value: its item count, checked against the bytes left and the depth.
std::expected<std::uint64_t, Refusal> list_count(Cursor& c, std::uint32_t depth, const At& path);

}  // namespace velkaron_interface::typed

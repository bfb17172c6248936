#pragma once
// The shown form of a stored value: small (bytes and texts cut to a byte
// limit, lists to an item limit, nesting bounded), telling at a glance what
// the value is, and never showing a key or another secret. Also the path
// walk by which a view steps into a value.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "blob/store.hpp"
#include "interface/typed/values.hpp"
#include "velkarond/inspect/secrets.hpp"

namespace velkarond::inspect {

using Step = velkaron_interface::typed::Scalar;

// Replies nest no container at this encoded depth or deeper: every reader refuses it.
inline constexpr std::uint64_t REPLY_DEPTH = 32;
// Stored values this deep or deeper are not opened.
inline constexpr std::uint64_t STORED_DEPTH = 33;
inline constexpr std::uint64_t LIMIT_CAP = 300'000;

struct Render {
    std::uint64_t byte_limit = 48;
    std::uint64_t item_limit = 24;
    velkaron_blob::store::ObjectStore* store = nullptr;

    // The limits a request asks for: 48 bytes and 24 items when absent, at most 300,000.
    static Render from(std::optional<std::uint64_t> value_bytes, std::optional<std::uint64_t> items,
                       velkaron_blob::store::ObjectStore* store);

    // `depth` counts the stored values around this one; `at` is the encoded
    // depth in the reply of the shown form made here. A record, list or
    // record-holding bytes whose parts would sit at the reply's depth limit
    // or deeper shows as "deep".
    InspectValue value(const Value& v, std::uint64_t depth, std::uint64_t at) const;
    InspectValue record(const Record& r, std::uint64_t depth, std::uint64_t at) const;
};

// The value the steps reach (a copy), or the refusal.
std::expected<Value, std::string> at(const Value& v, std::span<const Step> steps);

}  // namespace velkarond::inspect

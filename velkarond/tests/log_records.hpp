#pragma once
// Append-log file content for store tests: each record as a 4-byte
// little-endian length and its bytes.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

template <class Records>
inline std::vector<std::uint8_t> framed_records(const Records& records) {
    std::vector<std::uint8_t> out;
    for (const auto& r : records) {
        const auto n = static_cast<std::uint32_t>(r.size());
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

inline std::vector<std::uint8_t> framed(std::initializer_list<std::string_view> records) {
    return framed_records(records);
}

inline std::vector<std::uint8_t> framed(const std::vector<std::vector<std::uint8_t>>& records) {
    return framed_records(records);
}

}  // namespace

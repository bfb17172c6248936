#pragma once
// What every control fuzzer asserts: a refusal is worded, and settled when the bytes are not
// one canonical record; a record that reads writes back to bytes that read the same.

#include <cstdio>
#include <cstdlib>

#include "encoding/codec.hpp"
#include "interface/request.hpp"

namespace velkaron_interface::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "control codec: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

inline void settled_text(std::span<const std::uint8_t> message, const std::string& text) {
    require(!text.empty(), "a refusal without a text");
    if (!velkaron_encoding::codec::check_record(message))
        require(text.starts_with("not one record: "), "a refusal of bad bytes not settled");
}

template <class R>
void reply_round_trip(std::string_view name, std::span<const std::uint8_t> message) {
    auto r = typed::read_reply_into<R>(name, message);
    if (!r) {
        if (auto* u = std::get_if<typed::Unreadable>(&r.error())) settled_text(message, u->text);
        return;
    }
    require(velkaron_encoding::codec::check_record(message).has_value(), "read bytes that are not canonical");
    const auto again = typed::reply_body(name, *r);
    auto back = typed::read_reply_into<R>(name, again);
    require(back.has_value(), "a written reply does not read");
    require(*back == *r, "a written reply reads differently");
}

}  // namespace velkaron_interface::fuzz

#pragma once
// The one-line text of a control message, as the program's own client shows the messages it
// exchanges: {status: ok, api: 3, version: "0.1.27"}.

#include <cstdint>
#include <span>
#include <string>

#include "encoding/value.hpp"
#include "interface/typed/fields.hpp"

namespace velkaron_interface {

enum class RenderMode : std::uint8_t { Request = 0, Reply = 1, Stream = 2 };

// `fields` are the message's typed fields, numbered from `first`; `names` names key 0: the
// request table for requests, the stream's table for stream messages (unused for replies).
std::string render(std::span<const std::uint8_t> message, RenderMode mode,
                   typed::FieldTable fields, std::uint64_t first,
                   std::span<const typed::Request> names);
std::string render_value(const typed::FieldKind& kind, const velkaron_encoding::value::Value& v);
// The brief text of a value: long bytes cut to their first 16.
std::string short_(const velkaron_encoding::value::Value& v);

}  // namespace velkaron_interface

#pragma once
// References as the answering side uses them, ids as the user gave them, and short ids.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "interface/typed/values.hpp"

namespace velkaron_interface {

using typed::Bytes;

// A reference given in a request: id bytes, an id in hex text, or a name.
class Ref {
  public:
    struct Id {
        Bytes bytes;
        bool operator==(const Id&) const = default;
    };
    struct Hex {
        std::string text;
        bool operator==(const Hex&) const = default;
    };
    struct Name {
        std::string text;
        bool operator==(const Name&) const = default;
    };

    Ref(Id v) : v_(std::move(v)) {}
    Ref(Hex v) : v_(std::move(v)) {}
    Ref(Name v) : v_(std::move(v)) {}

    const std::variant<Id, Hex, Name>& form() const { return v_; }
    // Whether the reference names that id: in full, or by its 8-byte short id.
    bool is_id(std::span<const std::uint8_t> id) const;
    // The name as given, the hex form as given, id bytes in lowercase hex.
    std::string text() const;

    bool operator==(const Ref&) const = default;

  private:
    std::variant<Id, Hex, Name> v_;
};

// A held text back as a `Ref`: a leading NUL marks an id in hex; anything else is a name.
Ref reference(std::string_view held);
// The held text without its leading NUL, to show back to the user.
std::string_view shown(std::string_view held);

using ShortId = std::array<std::uint8_t, 8>;
ShortId short_id(std::span<const std::uint8_t, 32> id);

// An id as the user gave it: bytes, or hex text.
class IdGiven {
  public:
    static IdGiven from_bytes(Bytes b) { return IdGiven(std::move(b)); }
    static IdGiven from_hex(std::string t) { return IdGiven(std::move(t)); }

    std::string hex() const;
    // Hex text of even length decodes (either case); other text gives none.
    std::optional<Bytes> bytes() const;

  private:
    explicit IdGiven(std::variant<Bytes, std::string> v) : v_(std::move(v)) {}
    std::variant<Bytes, std::string> v_;
};

// Two lowercase hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace velkaron_interface

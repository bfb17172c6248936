#pragma once
// The one error of the space library: entries, sealed entries, operations, the space log, the
// state and validity, and the space kinds. Its messages reach people and are exact.

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/error.hpp"
#include "encoding/error.hpp"
#include "identity/error.hpp"

namespace velkaron_space::error {

class Error {
  public:
    // In declaration order; the debug form names them.
    enum class Kind : std::uint8_t {
        Encoding,
        Crypto,
        BadSignature,
        TooLarge,
        Malformed,
        NoEpochKey,
        Decrypt,
        Mismatch,
        WrongSpace,
        UnknownAuthor,
        NotAllowed,
        Identity,
        UnknownBase,
        // A sealed form that is not held, or that the store could not give back as it was kept.
        NotHeld,
        Unreadable,
    };

    // An encoding error becomes Encoding.
    Error(velkaron_encoding::error::Error e);
    Error(velkaron_encoding::error::DecodeError e);
    Error(velkaron_encoding::error::SchemaError e);
    // A decryption failure becomes Decrypt, a wrapped encoding error Encoding with that inner
    // error, any other crypto error Crypto.
    Error(velkaron_crypto::error::Error e);
    // An identity error becomes Identity, carried unchanged.
    Error(velkaron_identity::error::Error e);

    static Error bad_signature() { return Error(Kind::BadSignature); }
    static Error too_large() { return Error(Kind::TooLarge); }
    static Error malformed(std::string_view text) { return Error(Kind::Malformed, text); }
    static Error no_epoch_key() { return Error(Kind::NoEpochKey); }
    static Error decrypt() { return Error(Kind::Decrypt); }
    static Error mismatch(std::string_view text) { return Error(Kind::Mismatch, text); }
    static Error wrong_space() { return Error(Kind::WrongSpace); }
    static Error unknown_author() { return Error(Kind::UnknownAuthor); }
    static Error not_allowed(std::string_view text) { return Error(Kind::NotAllowed, text); }
    static Error not_held() { return Error(Kind::NotHeld); }
    static Error unreadable(std::string_view text) { return Error(Kind::Unreadable, text); }
    static Error unknown_base(const std::array<std::uint8_t, 32>& base);

    Kind kind() const noexcept { return kind_; }
    // The text of Malformed, Mismatch and NotAllowed; empty otherwise.
    std::string_view text() const noexcept { return text_; }
    const velkaron_encoding::error::Error* encoding_error() const noexcept {
        return std::get_if<velkaron_encoding::error::Error>(&cause_);
    }
    const velkaron_crypto::error::Error* crypto_error() const noexcept {
        return std::get_if<velkaron_crypto::error::Error>(&cause_);
    }
    const velkaron_identity::error::Error* identity_error() const noexcept {
        return std::get_if<velkaron_identity::error::Error>(&cause_);
    }
    // The protocol base of UnknownBase; null otherwise.
    const std::array<std::uint8_t, 32>* base() const noexcept {
        return std::get_if<std::array<std::uint8_t, 32>>(&cause_);
    }

    // The display form, for example "malformed entry: repeated parent".
    std::string message() const;
    // The variant name, with what it carries in parentheses: Malformed("parent").
    std::string debug() const;
    // "Encoding", "Malformed", ...
    static std::string_view kind_name(Kind kind) noexcept;

    friend bool operator==(const Error& a, const Error& b);
    friend std::ostream& operator<<(std::ostream& out, const Error& e) {
        return out << e.message();
    }

  private:
    explicit Error(Kind kind, std::string_view text = {}) : kind_(kind), text_(text) {}

    Kind kind_;
    std::string text_;
    std::variant<std::monostate, velkaron_encoding::error::Error, velkaron_crypto::error::Error,
                 velkaron_identity::error::Error, std::array<std::uint8_t, 32>>
        cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Stops the program on a broken invariant of a caller's contract, with a fixed message.
[[noreturn]] void broken_invariant(std::string_view message);

}  // namespace velkaron_space::error

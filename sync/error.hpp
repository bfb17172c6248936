#pragma once
// The one error of the sync component: a message that does not decode or fit its schema, an
// unknown op, a broken exchange, or a bundle that cannot be read.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/error.hpp"
#include "encoding/error.hpp"

namespace velkaron_sync::error {

class SyncError {
  public:
    struct Decode {
        velkaron_encoding::error::DecodeError cause;
    };
    struct Schema {
        velkaron_encoding::error::SchemaError cause;
    };
    struct UnknownOp {
        std::uint64_t op;
    };
    // Fixed texts only: the texts are part of what callers and tests match on.
    struct Malformed {
        std::string_view text;
    };
    struct Bundle {
        std::string_view text;
    };
    struct Crypto {
        velkaron_crypto::error::Error cause;
    };
    using Variant = std::variant<Decode, Schema, UnknownOp, Malformed, Bundle, Crypto>;

    SyncError(Decode v) : v_(std::move(v)) {}
    SyncError(Schema v) : v_(std::move(v)) {}
    SyncError(UnknownOp v) : v_(v) {}
    SyncError(Malformed v) : v_(v) {}
    SyncError(Bundle v) : v_(v) {}
    SyncError(Crypto v) : v_(std::move(v)) {}
    SyncError(velkaron_encoding::error::DecodeError e) : v_(Decode{std::move(e)}) {}
    SyncError(velkaron_encoding::error::SchemaError e) : v_(Schema{std::move(e)}) {}

    static SyncError malformed(std::string_view text) { return Malformed{text}; }
    static SyncError bundle(std::string_view text) { return Bundle{text}; }

    const Variant& variant() const { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    // The fixed text of Malformed and Bundle errors; empty for the others.
    std::string_view text() const;

    // "sync message: …", "unknown sync op 5", "malformed exchange: …", "bundle: …".
    std::string message() const;
    // The kind's name with its payload in parentheses, e.g. "Malformed(no symbols)".
    std::string debug() const;

  private:
    Variant v_;
};

std::ostream& operator<<(std::ostream& out, const SyncError& e);

template <class T>
using Result = std::expected<T, SyncError>;

inline std::unexpected<SyncError> malformed(std::string_view text) {
    return std::unexpected(SyncError::malformed(text));
}

}  // namespace velkaron_sync::error

#pragma once
// The errors of the blob component: I/O errors with a kind (what the store
// and its callers switch on) and BlobError, the five ways a blob operation
// fails.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "encoding/error.hpp"

namespace velkaron_blob {

using ObjectId = std::array<std::uint8_t, 32>;

}  // namespace velkaron_blob

namespace velkaron_blob::error {

class BlobError;

enum class IoKind : std::uint8_t {
    NotFound,
    AlreadyExists,
    PermissionDenied,
    Unsupported,
    Interrupted,
    InvalidData,
    WriteZero,
    Other,
};

// "not found", "already exists", ...
std::string_view io_kind_name(IoKind kind);
// The kind of an operating-system error code.
IoKind io_kind_of(std::error_code code);

// An I/O error: a kind plus a message, an operating-system code, or a wrapped
// blob error (the form a BlobError takes where callers expect I/O errors).
class IoError {
  public:
    explicit IoError(IoKind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
    // From the operating system; `context` (may be empty) goes before its text.
    static IoError from_os(std::error_code code, std::string context = {});
    static IoError wrapping(IoKind kind, const BlobError& inner);

    IoKind kind() const { return kind_; }
    // Raw operating-system code, when the error came from the system.
    std::optional<int> raw_os_error() const;
    // The wrapped blob error, when there is one.
    const BlobError* inner() const { return inner_.get(); }

    // The message, else the context and the system's text, else the wrapped
    // error's text, else the kind's name.
    std::string message() const;
    std::string debug() const;

    friend std::ostream& operator<<(std::ostream& out, const IoError& e) { return out << e.message(); }

  private:
    IoKind kind_;
    std::string message_;
    std::error_code os_{};
    std::shared_ptr<const BlobError> inner_;
};

class BlobError {
  public:
    struct Io {
        IoError error;
    };
    struct Missing {
        ObjectId id;
    };
    struct Decrypt {};
    struct Encoding {
        velkaron_encoding::error::Error error;
    };
    struct Corrupt {
        // A fixed text (static storage).
        std::string_view message;
    };
    using Variant = std::variant<Io, Missing, Decrypt, Encoding, Corrupt>;
    enum class Kind : std::uint8_t { Io, Missing, Decrypt, Encoding, Corrupt };

    BlobError(Io v) : value_(std::move(v)) {}
    BlobError(Missing v) : value_(v) {}
    BlobError(Decrypt v) : value_(v) {}
    BlobError(Encoding v) : value_(std::move(v)) {}
    BlobError(Corrupt v) : value_(v) {}
    BlobError(IoError e) : value_(Io{std::move(e)}) {}
    BlobError(velkaron_encoding::error::Error e) : value_(Encoding{std::move(e)}) {}

    static BlobError missing(const ObjectId& id) { return Missing{id}; }
    static BlobError decrypt() { return Decrypt{}; }
    static BlobError corrupt(std::string_view message) { return Corrupt{message}; }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& variant() const { return value_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    // "object store: ...", "object <hex> not available", "chunk did not
    // decrypt", "invalid blob record: ...", "corrupt blob: ...".
    std::string message() const;
    // "Io(...)", "Missing(...)", "Decrypt", "Encoding(...)", "Corrupt(...)".
    std::string debug() const;
    // The I/O error itself for Io; not found for Missing; invalid data
    // wrapping this error for the rest.
    IoError to_io() const;

    friend std::ostream& operator<<(std::ostream& out, const BlobError& e) {
        return out << e.message();
    }

  private:
    Variant value_;
};

}  // namespace velkaron_blob::error

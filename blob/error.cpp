/*
 * Sorts operating-system codes into a few kinds, builds I/O errors and renders both error types as
 * text. The two types can nest: a BlobError may carry an IoError, and to_io packs the other blob
 * errors inside an IoError. The text functions follow that nesting downwards, so a wrapped error
 * still shows its own words.
 */
#include "blob/error.hpp"

#include <cerrno>

#include "encoding/text.hpp"

namespace velkaron_blob::error {

std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound: return "not found";
        case IoKind::AlreadyExists: return "already exists";
        case IoKind::PermissionDenied: return "permission denied";
        case IoKind::Unsupported: return "unsupported";
        case IoKind::Interrupted: return "interrupted";
        case IoKind::InvalidData: return "invalid data";
        case IoKind::WriteZero: return "write zero";
        case IoKind::Other: break;
    }
    // Reached by Other and by a value outside the enum. Without a default case the compiler can
    // warn when a new kind has no name.
    return "other error";
}

IoKind io_kind_of(std::error_code code) {
    // Another category numbers its errors in its own way, so a value equal to ENOENT there need
    // not mean a missing file.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) {
        return IoKind::Other;
    }
    switch (code.value()) {
        case ENOENT: return IoKind::NotFound;
        case EEXIST: return IoKind::AlreadyExists;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EOPNOTSUPP:
        case ENOSYS: return IoKind::Unsupported;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

IoError IoError::from_os(std::error_code code, std::string context) {
    IoError e(io_kind_of(code), std::move(context));
    e.os_ = code;
    return e;
}

IoError IoError::wrapping(IoKind kind, const BlobError& inner) {
    IoError e(kind);
    // The copy outlives the caller's error. Holding it by pointer also breaks a cycle of types: a
    // BlobError can contain an IoError by value, so the reverse cannot be by value too.
    e.inner_ = std::make_shared<const BlobError>(inner);
    return e;
}

std::optional<int> IoError::raw_os_error() const {
    // An error_code tests false when its value is 0, so a code of 0 counts as no code.
    if (!os_) return std::nullopt;
    return os_.value();
}

std::string IoError::message() const {
    if (os_) {
        std::string text = os_.message();
        // A context of "open" gives "open: " and then the system's text.
        if (message_.empty()) return text;
        return message_ + ": " + text;
    }
    if (!message_.empty()) return message_;
    if (inner_) return inner_->message();
    return std::string(io_kind_name(kind_));
}

std::string IoError::debug() const {
    std::string out = "IoError { kind: \"";
    out += io_kind_name(kind_);
    out += "\"";
    if (os_) out += ", code: " + std::to_string(os_.value());
    out += ", message: \"" + message() + "\" }";
    return out;
}

std::string BlobError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The alternatives have different fields, so the branches for other types must be
            // discarded at compile time. The last branch takes Corrupt.
            if constexpr (std::is_same_v<T, Io>) {
                return "object store: " + v.error.message();
            } else if constexpr (std::is_same_v<T, Missing>) {
                return "object " + velkaron_encoding::text::hex(v.id) + " not available";
            } else if constexpr (std::is_same_v<T, Decrypt>) {
                return "chunk did not decrypt";
            } else if constexpr (std::is_same_v<T, Encoding>) {
                return "invalid blob record: " + v.error.message();
            } else {
                return "corrupt blob: " + std::string(v.message);
            }
        },
        value_);
}

std::string BlobError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Io>) {
                return "Io(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<T, Missing>) {
                return "Missing(" + velkaron_encoding::text::hex(v.id) + ")";
            } else if constexpr (std::is_same_v<T, Decrypt>) {
                return "Decrypt";
            } else if constexpr (std::is_same_v<T, Encoding>) {
                return "Encoding(" + v.error.debug() + ")";
            } else {
                return "Corrupt(\"" + std::string(v.message) + "\")";
            }
        },
        value_);
}

IoError BlobError::to_io() const {
    // Handed back unwrapped, so the kind and system code survive a trip through BlobError.
    if (const Io* io = get_if<Io>()) return io->error;
    if (is<Missing>()) return IoError::wrapping(IoKind::NotFound, *this);
    // Decrypt, Encoding and Corrupt share this kind; inner() still tells them apart.
    return IoError::wrapping(IoKind::InvalidData, *this);
}

}  // namespace velkaron_blob::error

#include "space/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace velkaron_space::error {

Error::Error(velkaron_encoding::error::Error e) : kind_(Kind::Encoding), cause_(std::move(e)) {}

Error::Error(velkaron_encoding::error::DecodeError e)
    : Error(velkaron_encoding::error::Error(std::move(e))) {}

Error::Error(velkaron_encoding::error::SchemaError e)
    : Error(velkaron_encoding::error::Error(std::move(e))) {}

Error::Error(velkaron_crypto::error::Error e) : kind_(Kind::Crypto) {
    if (e.is<velkaron_crypto::error::Error::Decrypt>()) {
        kind_ = Kind::Decrypt;
    } else if (const auto* wrapped = e.get_if<velkaron_crypto::error::Error::Encoding>()) {
        kind_ = Kind::Encoding;
        cause_ = wrapped->error;
    } else {
        cause_ = std::move(e);
    }
}

Error::Error(velkaron_identity::error::Error e) : kind_(Kind::Identity), cause_(std::move(e)) {}

Error Error::unknown_base(const std::array<std::uint8_t, 32>& base) {
    Error e(Kind::UnknownBase);
    e.cause_ = base;
    return e;
}

std::string_view Error::kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Encoding:
            return "Encoding";
        case Kind::Crypto:
            return "Crypto";
        case Kind::BadSignature:
            return "BadSignature";
        case Kind::TooLarge:
            return "TooLarge";
        case Kind::Malformed:
            return "Malformed";
        case Kind::NoEpochKey:
            return "NoEpochKey";
        case Kind::Decrypt:
            return "Decrypt";
        case Kind::Mismatch:
            return "Mismatch";
        case Kind::WrongSpace:
            return "WrongSpace";
        case Kind::UnknownAuthor:
            return "UnknownAuthor";
        case Kind::NotAllowed:
            return "NotAllowed";
        case Kind::Identity:
            return "Identity";
        case Kind::UnknownBase:
            return "UnknownBase";
        case Kind::NotHeld:
            return "NotHeld";
        case Kind::Unreadable:
            return "Unreadable";
    }
    return "Unknown";
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::Encoding:
            return "encoding: " + encoding_error()->message();
        case Kind::Crypto:
            return "crypto: " + crypto_error()->message();
        case Kind::BadSignature:
            return "bad signature";
        case Kind::TooLarge:
            return "sealed entry exceeds 256 KiB";
        case Kind::Malformed:
            return "malformed entry: " + text_;
        case Kind::NoEpochKey:
            return "no key for this epoch";
        case Kind::Decrypt:
            return "entry does not decrypt";
        case Kind::Mismatch:
            return "sealed entry does not match: " + text_;
        case Kind::WrongSpace:
            return "entry of another space";
        case Kind::UnknownAuthor:
            return "unknown author";
        case Kind::NotAllowed:
            return "not allowed: " + text_;
        case Kind::Identity:
            return "identity: " + identity_error()->message();
        case Kind::UnknownBase:
            return "it speaks a newer protocol than this software: update to check it";
        case Kind::NotHeld:
            return "no sealed form of the entry is held";
        case Kind::Unreadable:
            return "the stored sealed form cannot be read back: " + text_;
    }
    return {};
}

std::string Error::debug() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
        case Kind::Encoding:
            return out + "(" + encoding_error()->debug() + ")";
        case Kind::Crypto:
            return out + "(" + crypto_error()->debug() + ")";
        case Kind::Identity:
            return out + "(" + identity_error()->debug() + ")";
        case Kind::Malformed:
        case Kind::Mismatch:
        case Kind::NotAllowed:
        case Kind::Unreadable:
            return out + "(\"" + text_ + "\")";
        case Kind::UnknownBase: {
            out += "([";
            const auto& b = *base();
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (i) out += ", ";
                out += std::to_string(b[i]);
            }
            return out + "])";
        }
        default:
            return out;
    }
}

bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.cause_ == b.cause_;
}

void broken_invariant(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace velkaron_space::error

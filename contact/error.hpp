#pragma once
// The error of the contact library: invitations, contact messages, pairing
// codes and the pairing protocol. Its texts are shown to the user.
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>

namespace velkaron_contact {

class ContactError {
  public:
    enum class Kind : std::uint8_t {
        NotPairingCode,
        CodesDiffer,
        TooManyAttempts,
        TimedOut,
        NoIdentity,
        BadProof,
        Malformed,
        Unsupported,
        Io,
    };

    static ContactError not_pairing_code() { return ContactError(Kind::NotPairingCode); }
    static ContactError codes_differ() { return ContactError(Kind::CodesDiffer); }
    static ContactError too_many_attempts() { return ContactError(Kind::TooManyAttempts); }
    static ContactError timed_out() { return ContactError(Kind::TimedOut); }
    static ContactError no_identity() { return ContactError(Kind::NoIdentity); }
    static ContactError bad_proof() { return ContactError(Kind::BadProof); }
    // `what` is a fixed text naming the thing, such as "invitation".
    static ContactError malformed(std::string what) {
        return ContactError(Kind::Malformed, std::move(what));
    }
    static ContactError unsupported(std::string what) {
        return ContactError(Kind::Unsupported, std::move(what));
    }
    static ContactError io(std::error_code error) {
        ContactError e(Kind::Io, error.message());
        e.code_ = error;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The fixed text of Malformed and Unsupported, the error text of Io.
    const std::string& detail() const noexcept { return detail_; }
    // The input/output error of Io.
    std::error_code code() const noexcept { return code_; }

    std::string message() const;
    friend std::ostream& operator<<(std::ostream& out, const ContactError& e) {
        return out << e.message();
    }
    bool operator==(const ContactError& o) const {
        return kind_ == o.kind_ && detail_ == o.detail_;
    }

  private:
    explicit ContactError(Kind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::error_code code_;
};

}  // namespace velkaron_contact

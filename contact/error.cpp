/*
 * Turns a ContactError into its text by switching on the kind; Malformed, Unsupported and Io
 * append their detail to a fixed opening.
 */
#include "contact/error.hpp"

namespace velkaron_contact {

std::string ContactError::message() const {
    switch (kind_) {
        case Kind::NotPairingCode: return "not a pairing code";
        case Kind::CodesDiffer: return "the codes do not match";
        case Kind::TooManyAttempts: return "too many failed attempts; new code needed";
        case Kind::TimedOut: return "timed out";
        case Kind::NoIdentity: return "no identity to pair into";
        case Kind::BadProof: return "invalid proof of possession";
        case Kind::Malformed: return "malformed " + detail_;
        case Kind::Unsupported: return "this version cannot use the " + detail_;
        case Kind::Io: return "i/o: " + detail_;
    }
    // Reached only if kind_ holds a value outside the enumeration, which then still gets a text.
    return "malformed " + detail_;
}

}  // namespace velkaron_contact

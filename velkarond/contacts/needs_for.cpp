/*
 * Gives the two kinds of accept failure their text: a quoted debug form for NeedsFor, and one
 * message function that visits the variant and returns a copy, so the result outlives the failure.
 */
#include "velkarond/contacts/needs_for.hpp"

#include "encoding/text.hpp"

namespace velkarond::contacts {

std::string NeedsFor::debug() const {
    std::string out = "NeedsFor(";
    velkaron_encoding::text::write_quoted(out, text);
    return out + ")";
}

std::string message(const AcceptFailure& failure) {
    return std::visit([](const auto& f) { return std::string(f.message()); }, failure);
}

}  // namespace velkarond::contacts

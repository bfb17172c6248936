/*
 * Builds the wording of field refusals: the path goes into an empty string first and the fixed
 * words follow, and missing and bad wrap those same texts in a Refusal that is not malformed.
 */
#include "interface/typed/refusal.hpp"

namespace velkaron_interface::typed {

std::string missing_text(const At& path) {
    std::string out;
    path.write(out);
    out += " is missing";
    return out;
}

std::string bad_text(const At& path, std::string_view word) {
    std::string out;
    path.write(out);
    out += " should be ";
    out += word;
    return out;
}

std::unexpected<Refusal> missing(const At& path) {
    return std::unexpected(Refusal::text(missing_text(path)));
}

std::unexpected<Refusal> bad(const At& path, std::string_view word) {
    return std::unexpected(Refusal::text(bad_text(path, word)));
}

}  // namespace velkaron_interface::typed

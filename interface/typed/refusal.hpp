#pragma once
// Outcomes of reading: success, the malformed outcome (a breach of the canonical form, worded
// only when settled against the whole message), or a text naming the field by its path.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "interface/typed/at.hpp"

namespace velkaron_interface::typed {

class Refusal {
  public:
    static Refusal malformed() { return Refusal(std::string(), true); }
    static Refusal text(std::string t) { return Refusal(std::move(t), false); }

    bool is_malformed() const { return malformed_; }
    // Empty for the malformed outcome.
    const std::string& what() const { return text_; }

    bool operator==(const Refusal&) const = default;

  private:
    Refusal(std::string t, bool m) : text_(std::move(t)), malformed_(m) {}
    std::string text_;
    bool malformed_;
};

using Outcome = std::expected<void, Refusal>;

inline std::unexpected<Refusal> malformed() {
    return std::unexpected(Refusal::malformed());
}
// "{path} is missing"
std::unexpected<Refusal> missing(const At& path);
// "{path} should be {word}"
std::unexpected<Refusal> bad(const At& path, std::string_view word);
inline std::unexpected<Refusal> wrong(const At& path, std::string_view word) {
    return bad(path, word);
}
// The texts themselves, for the decoded form.
std::string missing_text(const At& path);
std::string bad_text(const At& path, std::string_view word);

}  // namespace velkaron_interface::typed

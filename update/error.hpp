#pragma once
// The deployment's one error: a cause (a system error or a plain text) with
// the steps it happened in wrapped around it, shown outermost first and joined
// by ": ", as in "writing /home/u/.config/velkaron/config.toml: Permission denied".

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkaron_update::error {

class Error {
  public:
    // A system error shown with the system's own text.
    static Error io(std::error_code code);
    // A system error of `code`'s kind with a text of its own.
    static Error io(std::error_code code, std::string text);
    // A failure that is not a system error.
    static Error msg(std::string text);

    // This error with `text` as the step it happened in.
    Error context(std::string text) &&;
    Error context(std::string text) const&;

    // The system error at the bottom of the chain; empty for a plain text.
    std::error_code code() const noexcept { return code_; }
    // The texts, outermost first; the last is the cause.
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    // The whole chain joined by ": ".
    std::string message() const;

  private:
    Error(std::error_code code, std::string text) : code_(code), chain_{std::move(text)} {}

    std::error_code code_;
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// The current errno as a system error.
Error last_os_error();

}  // namespace velkaron_update::error

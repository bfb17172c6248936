#pragma once
// The failure of a daemon operation: a whole message for the user, and the
// system error behind it when there is one.

#include <string>
#include <system_error>
#include <utility>

namespace velkarond {

class Error {
  public:
    explicit Error(std::string message, std::error_code code = {})
        : message_(std::move(message)), code_(code) {}

    // "<context>: <the system's text>", keeping the code.
    static Error io(std::string_view context, std::error_code code) {
        std::string text(context);
        text += ": ";
        text += code.message();
        return Error(std::move(text), code);
    }

    const std::string& message() const noexcept { return message_; }
    std::error_code code() const noexcept { return code_; }

  private:
    std::string message_;
    std::error_code code_;
};

}  // namespace velkarond

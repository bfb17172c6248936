#pragma once
// Yes/no questions to the user, behind an interface so that the deployment
// can be driven without a terminal.

#include <optional>
#include <string>
#include <string_view>

namespace velkaron_update::system {

class Prompt {
  public:
    virtual ~Prompt() = default;
    // The answer, or none when there is no one to ask or the answer cannot
    // be read.
    virtual std::optional<std::string> ask(std::string_view question) = 0;
};

// Asks on the controlling terminal (/dev/tty), never on the standard
// streams, so a piped or detached run gets no answer rather than reading
// its input as one.
class TtyPrompt final : public Prompt {
  public:
    // Writes the question as it is and reads one line; the line ends
    // (carriage returns and line feeds) are taken off its end.
    std::optional<std::string> ask(std::string_view question) override;
};

}  // namespace velkaron_update::system

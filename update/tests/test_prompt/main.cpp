// Leaves its controlling terminal (setsid) and asks through TtyPrompt; exits
// 0 when there was no answer, 1 when there was one, 2 when setsid failed.

#include <unistd.h>

#include "update/prompt.hpp"

int main() {
    if (::setsid() < 0) return 2;
    velkaron_update::system::TtyPrompt prompt;
    return prompt.ask("Continue? [y/N] ").has_value() ? 1 : 0;
}

#include "update/program/backtrace.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velkaron_program {

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Only async-signal-safe calls; backtrace() itself is made safe by the first
// call below, which loads its library before any signal can arrive.
void on_fatal(int signal) {
    const char* name = ::strsignal(signal);
    static const char head[] = "velkaron: fatal signal: ";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    if (name != nullptr) (void)!::write(STDERR_FILENO, name, std::strlen(name));
    (void)!::write(STDERR_FILENO, "\n", 1);
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // Die of the same signal, so the service manager sees the real cause.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void backtrace_on_fatal_signals() {
    const char* wanted = std::getenv("VELKARON_BACKTRACE");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0) return;
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct sigaction action {};
    action.sa_handler = on_fatal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int s : fatal_signals) ::sigaction(s, &action, nullptr);
}

}  // namespace velkaron_program

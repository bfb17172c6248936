#pragma once
// A backtrace on the standard error stream when the program dies of a fatal
// signal or an abort, so that the service's journal keeps where it happened.

namespace velkaron_program {

// Installs the handlers when VELKARON_BACKTRACE is "1".
void backtrace_on_fatal_signals();

}  // namespace velkaron_program

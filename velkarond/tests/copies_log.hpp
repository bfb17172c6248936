#pragma once
// The copy checks' log lines while a test runs.

#include <string>

#include "velkarond/tests/log_capture.hpp"

namespace {

class CopiesLog : public velkarond_test::LogCapture {
  public:
    CopiesLog() : LogCapture({"velkarond::copies"}, spdlog::level::trace, 4096) {}
    // Lines holding the text.
    std::size_t count(const std::string& part) const { return containing(part).size(); }
    // Lines beginning with the text.
    std::size_t starting(const std::string& start) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.starts_with(start)) ++n;
        return n;
    }
};

}  // namespace

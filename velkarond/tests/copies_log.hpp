#pragma once
// The copy checks' log lines while a test runs.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

#include "velkarond/hub/logging.hpp"

namespace {

class CopiesLog {
  public:
    CopiesLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        velkarond::logger("velkarond::copies").sinks().push_back(sink_);
    }
    ~CopiesLog() { std::erase(velkarond::logger("velkarond::copies").sinks(), sink_); }
    CopiesLog(const CopiesLog&) = delete;
    CopiesLog& operator=(const CopiesLog&) = delete;
    // Lines holding the text.
    std::size_t count(const std::string& part) const {
        const auto lines = sink_->last_formatted();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

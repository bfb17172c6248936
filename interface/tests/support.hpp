#pragma once
// What the codec tests share: a value's bytes, and what the codec logs while a test runs.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "interface/typed/wire.hpp"

namespace velkaron_interface::tests {
namespace {

// A value's encoding alone; its measure must agree.
template <class T>
typed::Bytes encoded(const T& v) {
    typed::Bytes out;
    typed::Wire<T>::encode_into(v, out);
    EXPECT_EQ(typed::Wire<T>::measured(v).size, out.size());
    return out;
}

// Captures the codec's log lines ("{level} {message}") while it lives.
class Captured {
  public:
    Captured() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        logger_ = std::make_shared<spdlog::logger>("velkaron_interface::typed", sink);
        spdlog::register_logger(logger_);
    }
    ~Captured() { spdlog::drop("velkaron_interface::typed"); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace
}  // namespace velkaron_interface::tests

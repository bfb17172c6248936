#pragma once
// Log lines captured while a test runs. A capture never changes a logger's
// list of sinks, which the services' threads read as they log: each logger
// gets one tee, added on its first capture and kept for the process, and
// captures come and go as the tee's listeners, under the tee's lock.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond_test {

class LogCapture;

class LogTee final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static std::shared_ptr<LogTee> of(const std::string& name) {
        static std::mutex made_mutex;
        static std::map<std::string, std::shared_ptr<LogTee>> made;
        std::lock_guard g(made_mutex);
        auto& tee = made[name];
        if (!tee) {
            tee = std::make_shared<LogTee>();
            velkarond::logger(name).sinks().push_back(tee);
        }
        return tee;
    }
    void listen(LogCapture* c) {
        std::lock_guard g(mutex_);
        listeners_.push_back(c);
    }
    // Once this returns, no line goes to the capture any more.
    void stop(const LogCapture* c) {
        std::lock_guard g(mutex_);
        std::erase(listeners_, c);
    }

  private:
    inline void sink_it_(const spdlog::details::log_msg& m) override;
    void flush_() override {}
    std::vector<LogCapture*> listeners_;
};

// The last `keep` lines at `least` and above that the named loggers log while
// it lives; with `lower`, each logger's level comes down to `least` for that
// time.
class LogCapture {
  public:
    explicit LogCapture(std::vector<std::string> names, spdlog::level::level_enum least = spdlog::level::trace,
                        std::size_t keep = 256, bool lower = false)
        : least_(least), keep_(keep) {
        for (auto& name : names) {
            auto& log = velkarond::logger(name);
            joined_.push_back(Joined{name, LogTee::of(name), log.level(), lower});
            if (lower) log.set_level(std::min(joined_.back().before, least));
            joined_.back().tee->listen(this);
        }
    }
    ~LogCapture() {
        for (auto& j : joined_) {
            j.tee->stop(this);
            if (j.lowered) velkarond::logger(j.name).set_level(j.before);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line, oldest first.
    std::vector<std::string> lines() const {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        for (const auto& [at, text] : lines_) out.push_back(text);
        return out;
    }
    // The lines at exactly the level, oldest first.
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        for (const auto& [at, text] : lines_)
            if (at == level) out.push_back(text);
        return out;
    }
    // The lines holding `part`.
    std::vector<std::string> containing(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    void take(spdlog::level::level_enum level, std::string_view text) {
        if (level < least_) return;
        std::lock_guard g(mutex_);
        lines_.emplace_back(level, std::string(text));
        if (lines_.size() > keep_) lines_.pop_front();
    }

  private:
    struct Joined {
        std::string name;
        std::shared_ptr<LogTee> tee;
        spdlog::level::level_enum before;
        bool lowered;
    };
    spdlog::level::level_enum least_;
    std::size_t keep_;
    mutable std::mutex mutex_;
    std::deque<std::pair<spdlog::level::level_enum, std::string>> lines_;
    std::vector<Joined> joined_;
};

inline void LogTee::sink_it_(const spdlog::details::log_msg& m) {
    for (LogCapture* c : listeners_) c->take(m.level, std::string_view(m.payload.data(), m.payload.size()));
}

}  // namespace velkarond_test

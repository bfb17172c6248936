#pragma once
// What the copy checks keep per holding device: the rules they run by,
// each device's record of its checks, and the verdict read from it.

#include <cstdint>
#include <optional>
#include <string>

#include "velkarond/copies/sampling.hpp"
#include "velkarond/hub/env.hpp"

namespace velkarond::copies {

struct Rules {
    std::uint64_t interval_ms = 600'000;
    std::uint64_t min_age_ms = 3'600'000;
    std::uint64_t pieces = 4;
    std::uint64_t stale_after_ms = 604'800'000;

    // VELKARON_TEST_CHECK_INTERVAL_MS and VELKARON_TEST_CHECK_MIN_AGE_MS
    // replace their defaults when they read as a number above 0.
    static Rules from_env(const Env& env = Env::system());
    bool operator==(const Rules&) const = default;
};

struct Verdict {
    enum class Kind : std::uint8_t { Passed, Unconfirmed, Missing, Copying, Stale, Unchecked };
    Kind kind = Kind::Unchecked;
    std::string text;
    // The last pass (Passed, Stale) or the last failure (Missing).
    std::uint64_t at = 0;

    // "passed", "unconfirmed", ...
    std::string state() const;
    // The reason shown beside the state; none for Passed.
    std::optional<std::string> reason() const;
    bool counts() const { return kind == Kind::Passed; }
    bool operator==(const Verdict&) const = default;
};

struct Holder {
    std::optional<std::uint64_t> last_check;
    std::optional<std::uint64_t> last_pass;
    std::optional<std::uint64_t> last_fail;
    std::optional<std::string> fail_reason;
    std::uint8_t missed = 0;
    std::optional<std::string> silent;
    std::optional<std::uint64_t> last_answer;
    // While set the latest failure does not count; a new failure clears it.
    bool unanswered = false;

    void checked(std::uint64_t now, const Outcome& outcome);
    // Another device's verdict.
    Verdict verdict(const Rules& rules, std::uint64_t now) const;
    // This device's: it never goes stale and ignores missed answers.
    Verdict own_verdict() const;
    // 0 when never checked; else the last check plus factor x interval.
    std::uint64_t next_check(std::uint64_t interval, double factor) const;
    bool operator==(const Holder&) const = default;
};

}  // namespace velkarond::copies

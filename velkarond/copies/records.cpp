// Copy-check rules, records and verdicts.

#include "velkarond/copies/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velkarond/net/serve_env.hpp"

namespace velkarond::copies {

Rules Rules::from_env(const Env& env) {
    Rules rules;
    // Zero is ignored like an unset value, so the default interval stays.
    if (auto v = net::test_setting(env, "VELKARON_TEST_CHECK_INTERVAL_MS"); v && *v > 0) rules.interval_ms = *v;
    if (auto v = net::test_setting(env, "VELKARON_TEST_CHECK_MIN_AGE_MS"); v && *v > 0) rules.min_age_ms = *v;
    return rules;
}

std::string Verdict::state() const {
    switch (kind) {
        case Kind::Passed:
            return "passed";
        case Kind::Unconfirmed:
            return "unconfirmed";
        case Kind::Missing:
            return "missing";
        case Kind::Copying:
            return "copying";
        case Kind::Stale:
            return "stale";
        case Kind::Unchecked:
            break;
    }
    return "unchecked";
}

std::optional<std::string> Verdict::reason() const {
    switch (kind) {
        case Kind::Passed:
            return std::nullopt;
        case Kind::Stale:
            return "not checked recently";
        case Kind::Unchecked:
            return "not checked yet";
        default:
            return text;
    }
}

// Records one outcome. An unanswered check only adds to the misses and leaves earlier answers
// standing; any answer clears them. An answer that neither passed nor failed sets last_answer
// alone, which verdict may later show as Copying.
void Holder::checked(std::uint64_t now, const Outcome& outcome) {
    // The time never moves back, even if the clock does.
    last_check = last_check ? std::max(*last_check, now) : now;
    if (outcome.kind == Outcome::Kind::Unanswered) {
        // Stops at 255 instead of wrapping to 0, which would read as no misses.
        if (missed < 255) ++missed;
        silent = outcome.text;
        return;
    }
    last_answer = now;
    missed = 0;
    silent.reset();
    if (outcome.kind == Outcome::Kind::Passed) {
        last_pass = now;
    } else if (outcome.kind == Outcome::Kind::Failed) {
        last_fail = now;
        fail_reason = outcome.text;
        unanswered = false;
    }
}

Verdict Holder::verdict(const Rules& rules, std::uint64_t now) const {
    // A failure at the same millisecond as a pass counts as the later one.
    const bool failed_last = last_fail && !unanswered && (!last_pass || *last_fail >= *last_pass);
    // Zero when the clock is behind the last pass, where the unsigned subtraction would wrap.
    const std::uint64_t since_pass = last_pass && now > *last_pass ? now - *last_pass : 0;
    if (missed > 0) {
        // Misses alone do not undo a recent pass. With a pass at 1000 and stale_after_ms of 5000,
        // a missed check at 4000 still gives Passed, while at 7000 the 6000 elapsed give
        // Unconfirmed.
        if (!last_pass || failed_last || since_pass > rules.stale_after_ms) {
            const std::string why = silent && !silent->empty() ? *silent : "no answer";
            std::string text = missed == 1 ? "did not answer its last check (" + why + ")"
                                           : "did not answer its last " + std::to_string(missed) + " checks (" +
                                                 why + ")";
            return {Verdict::Kind::Unconfirmed, std::move(text), 0};
        }
        return {Verdict::Kind::Passed, {}, *last_pass};
    }
    if (failed_last) {
        std::string reason = fail_reason && !fail_reason->empty() ? *fail_reason : "failed a check";
        // A holder that once passed has lost something; one that never did is still receiving its
        // copy.
        if (last_pass) return {Verdict::Kind::Missing, std::move(reason), *last_fail};
        return {Verdict::Kind::Copying, std::move(reason), 0};
    }
    if (last_pass) {
        if (since_pass > rules.stale_after_ms) return {Verdict::Kind::Stale, {}, *last_pass};
        return {Verdict::Kind::Passed, {}, *last_pass};
    }
    if (last_answer) return {Verdict::Kind::Copying, "does not have the newest of your files yet", 0};
    return {Verdict::Kind::Unchecked, {}, 0};
}

// Ignores age and misses, and passes until a failure is recorded. On a tie the pass wins here,
// unlike in verdict.
Verdict Holder::own_verdict() const {
    if (!last_fail || unanswered) return {Verdict::Kind::Passed, {}, last_pass.value_or(0)};
    if (last_pass && *last_pass >= *last_fail) return {Verdict::Kind::Passed, {}, *last_pass};
    std::string reason = fail_reason && !fail_reason->empty() ? *fail_reason : "failed a check";
    if (last_pass) return {Verdict::Kind::Missing, std::move(reason), *last_fail};
    return {Verdict::Kind::Copying, std::move(reason), 0};
}

// A holder never checked is due at once. Otherwise, last_check 10000, interval 60000 and factor
// 0.5 give 40000.
std::uint64_t Holder::next_check(std::uint64_t interval, double factor) const {
    if (!last_check) return 0;
    const double span = factor * static_cast<double>(interval);
    std::uint64_t add = 0;
    if (std::isnan(span) || span <= 0) {
        add = 0;
    } else if (span >= 18446744073709551615.0) {
        add = std::numeric_limits<std::uint64_t>::max();
    } else {
        add = static_cast<std::uint64_t>(span);
    }
    // The sum is capped too: a wrapped one would make the check due immediately.
    return add > std::numeric_limits<std::uint64_t>::max() - *last_check ? std::numeric_limits<std::uint64_t>::max()
                                                                           : *last_check + add;
}

}  // namespace velkarond::copies

/*
 * Turns the other side's answer into bounded terms or a refusal text, and turns measured rates and
 * durations into the unsigned numbers that run puts in its reply.
 */
#include "velkarond/net/speedtest_run.hpp"

namespace velkarond::speedtest {

std::optional<std::uint64_t> unsigned_at(const Record& record, std::uint32_t n) {
    const auto* v = record.get(n);
    const auto* i = v ? v->as_int() : nullptr;
    if (!i || i->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(i->get());
}

Terms terms_of(const Record& answer) {
    Terms t;
    // An answer without a readable status counts as 1, a refusal, and not as an acceptance.
    t.status = unsigned_at(answer, 1).value_or(1);
    // The other side's numbers are bounded before use: a phase of 5 ms becomes 100, 90,000 becomes
    // 60,000, and a missing one 10,000.
    t.phase_ms = std::clamp<std::uint64_t>(unsigned_at(answer, 2).value_or(10'000), 100, 60'000);
    t.pings = std::min<std::uint64_t>(unsigned_at(answer, 3).value_or(20), 20);
    t.wait_s = unsigned_at(answer, 4).value_or(60);
    return t;
}

std::optional<std::string> refusal(const std::string& name, const Terms& terms) {
    switch (terms.status) {
        case 0: return std::nullopt;
        case 1: return name + " is running another speed test; try again in a minute";
        case 2: {
            // Rounds up without adding to wait_s first, which could overflow: 61 s give 2 minutes,
            // and 0 s still give 1.
            const std::uint64_t n = std::max<std::uint64_t>(terms.wait_s / 60 + (terms.wait_s % 60 != 0), 1);
            return name + " has run speed tests for two minutes in the last ten; try again in " + std::to_string(n) +
                   " minute" + (n >= 2 ? "s" : "");
        }
        default: return name + " refused the speed test (" + std::to_string(terms.status) + ")";
    }
}

std::uint64_t rounded(double rate) {
    // Written as a negation so that NaN gives 0 too.
    if (!(rate > 0)) return 0;
    const double r = std::round(rate);
    // The literal is 2^64; casting a double that large to 64 bits would be undefined.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

std::uint64_t micros_of(RunClock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::pair<RunClock::duration, RunClock::duration> rtt_of(std::vector<RunClock::duration> samples) {
    if (samples.empty()) return {RunClock::duration::zero(), RunClock::duration::zero()};
    if (samples.size() >= 2) std::ranges::sort(samples);
    // An even count takes the upper middle: of four samples, index 2, the third smallest.
    return {samples[samples.size() / 2], samples.front()};
}

}  // namespace velkarond::speedtest

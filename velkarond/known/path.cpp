#include "velkarond/known/path.hpp"

#include <algorithm>
#include <charconv>

namespace velkarond::known {

using namespace std::chrono_literals;

Duration check_every(const Env& env) {
    const auto text = env.var("VELKARON_TEST_PATH_CHECK_SECS");
    if (!text) return default_check;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return default_check;
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec != std::errc{} || end != digits.data() + digits.size() || secs == 0) return default_check;
    // A cap of about three years keeps the conversion to clock ticks, and
    // the doubling after a miss, from overflowing.
    constexpr std::uint64_t cap = 100'000'000;
    return std::chrono::seconds(std::min(secs, cap));
}

Duration pass_interval(const Env& env) { return std::min(check_every(env), longest_pass); }

Path Path::fresh(const SocketAddr& addr, const Key32& identity, Mono next_check, Duration every) {
    Path p;
    p.wait = every;
    p.next_check = next_check;
    p.addr = addr;
    p.identity = identity;
    return p;
}

void Path::confirm(const SocketAddr& at, Mono now, std::uint64_t wall_ms, Duration every) {
    addr = at;
    confirmed = wall_ms;
    wait = every;
    next_check = now + every;
    misses = 0;
    checking.reset();
    dialled = false;
}

void Path::missed(Mono now) {
    if (misses < UINT32_MAX) ++misses;
    wait = std::min<Duration>(wait * 2, longest_check);
    next_check = now + wait;
    checking.reset();
    dialled = false;
}

bool Path::overdue(Mono now) const {
    return checking && now - *checking >= (dialled ? dial_allowed : probe_allowed);
}

void Path::heard(Mono now, Duration every) {
    wait = every;
    next_check = now + every;
    misses = 0;
    checking.reset();
    dialled = false;
}

}  // namespace velkarond::known

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "update/ctx.hpp"
#include "update/deadline.hpp"
#include "update/text.hpp"

namespace velkaron_update::system {

namespace {

using Clock = std::chrono::steady_clock;

// One look at the service: up means active with a main process.
struct Reading {
    bool up = false;
    std::uint64_t main_pid = 0;
    std::optional<std::uint64_t> restarts;
};

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

Reading read_service(const Ctx& ctx) {
    auto out = ctx.systemctl({"show", std::string(service_name),
                              "--property=ActiveState,MainPID,NRestarts"});
    if (!out || !out->success) return {};
    bool active = false;
    std::optional<std::uint64_t> pid;
    Reading r;
    std::string_view rest = out->stdout;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = text::trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ActiveState") active = value == "active";
        if (key == "MainPID") pid = number(value);
        if (key == "NRestarts") r.restarts = number(value);
    }
    r.up = active && pid.value_or(0) != 0;
    r.main_pid = pid.value_or(0);
    return r;
}

// The settle time, cut to the health time-out.
std::chrono::milliseconds settle_within(std::chrono::milliseconds settle, Seconds timeout) {
    settle = std::max(settle, std::chrono::milliseconds::zero());
    const auto settle_seconds = static_cast<std::uint64_t>(settle.count()) / 1000;
    if (timeout.count() <= settle_seconds)
        settle = std::min(settle, std::chrono::milliseconds(timeout.count() * 1000));
    return settle;
}

}  // namespace

// Active alone proves little: a simple service reads active as soon as its
// process is forked, and one that crashes a moment later reads active again
// once restarted. Healthy is one and the same main process, with no restart
// counted, seen up from the start of one reading to the end of another at
// least the settle time later.
std::expected<void, std::string> Ctx::wait_service_healthy() const {
    // The first reading's settling counts from the wait's own start, so that
    // a settle time cut to the time-out is complete at the deadline.
    Clock::time_point asked = Clock::now();
    const Clock::time_point deadline = deadline_after(asked, health_timeout);
    const std::chrono::milliseconds settle = settle_within(settle_time, health_timeout);
    // The run of up readings of one main process; empty when the last
    // reading was not up.
    struct Run {
        bool open = false;
        std::uint64_t main_pid = 0;
        std::optional<std::uint64_t> restarts;
        Clock::time_point since{};
    } run;
    for (;;) {
        const Reading r = read_service(*this);
        const Clock::time_point now = Clock::now();
        if (!r.up) {
            run.open = false;
        } else if (run.open && run.main_pid == r.main_pid && run.restarts == r.restarts) {
            if (now - run.since >= settle) return {};
        } else {
            run = Run{true, r.main_pid, r.restarts, asked};
        }
        if (now >= deadline) return std::unexpected(service_state());
        std::this_thread::sleep_for(std::min<Clock::duration>(health_poll, deadline - now));
        asked = Clock::now();
    }
}

}  // namespace velkaron_update::system

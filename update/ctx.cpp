/*
 * Reads two settings from the environment and runs outside commands through the context's runner,
 * turning what they print into a state, a yes or no, or a version. The service manager calls share
 * one method that puts "--user" first and sets the time limit. Above it, the methods differ in how
 * they treat failure: some hand it on as an error, others fold it into a plain answer. The runner
 * must be set before any of them is called.
 */
#include "update/ctx.hpp"

#include <cstdlib>
#include <string_view>

#include "update/text.hpp"

namespace velkaron_update::system {

namespace {

constexpr std::string_view product_word = "velkaron ";

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += args[i];
    }
    return out;
}

}  // namespace

Seconds health_timeout_from(const char* value) {
    if (value == nullptr) return default_health_timeout;
    std::string_view digits(value);
    // Only one sign is dropped: "+" alone leaves nothing and "++5" meets a non-digit, so both give
    // the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return default_health_timeout;
    std::uint64_t seconds = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return default_health_timeout;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the next step cannot wrap: with 1844674407370955161
        // gathered, a digit 5 still fits and a 6 gives the default.
        if (seconds > (UINT64_MAX - d) / 10) return default_health_timeout;
        seconds = seconds * 10 + d;
    }
    return Seconds(seconds);
}

Seconds health_timeout_from_env() {
    return health_timeout_from(std::getenv("VELKARON_HEALTH_TIMEOUT"));
}

bool allow_downgrade_from(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

bool allow_downgrade_from_env() {
    return allow_downgrade_from(std::getenv("VELKARON_ALLOW_DOWNGRADE"));
}

error::Result<Output> Ctx::systemctl(const std::vector<std::string>& args) const {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.emplace_back("--user");
    all.insert(all.end(), args.begin(), args.end());
    return runner->run("systemctl", all, systemctl_limit);
}

error::Result<void> Ctx::systemctl_ok(const std::vector<std::string>& args) const {
    auto out = systemctl(args);
    // A tool that could not be run keeps the runner's error as the cause; one that ran and failed
    // is reported below by its own standard error text.
    if (!out) return std::unexpected(std::move(out.error()).context("could not run systemctl"));
    if (out->success) return {};
    return std::unexpected(error::Error::msg("systemctl --user " + joined(args) +
                                             " failed: " + std::string(text::trim(out->stderr))));
}

std::string Ctx::service_state() const {
    auto out = systemctl({"is-active", std::string(service_name)});
    if (!out) return "unknown";
    // The tool exits unsuccessfully for every state but "active"; the state
    // is what it prints.
    const std::string_view state = text::trim(out->stdout);
    return state.empty() ? "unknown" : std::string(state);
}

bool Ctx::have_user_systemd() const {
    auto out = systemctl({"show-environment"});
    // Being able to run the tool is not enough; it must also exit successfully.
    return out && out->success;
}

error::Result<std::string> Ctx::binary_version(const std::filesystem::path& program) const {
    const std::string shown = text::of_path(program);
    auto out = runner->run(program, {"version"}, version_limit);
    if (!out) return std::unexpected(std::move(out.error()).context("could not run " + shown));
    if (!out->success) {
        return std::unexpected(error::Error::msg(shown + " version failed: " +
                                                 std::string(text::trim(out->stderr))));
    }
    // A view into out, so the result is copied before returning.
    std::string_view line = out->stdout;
    if (const std::size_t end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // The word ends in a space, so "velkaron2 1.0" is refused, while "velkaron 1.4.0\r\nmore"
    // gives "1.4.0".
    if (line.size() < product_word.size() || !line.starts_with(product_word))
        return std::unexpected(error::Error::msg(shown + " version printed something unexpected"));
    line.remove_prefix(product_word.size());
    return std::string(text::trim(line));
}

}  // namespace velkaron_update::system

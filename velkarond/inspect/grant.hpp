#pragma once
// The inspection grant: off, or a random token with its end. It lives in
// memory only, behind its own lock, so a restarted daemon starts with
// inspection off. Both clocks can be replaced, so that expiry is seen
// without waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "interface/table/daemon.hpp"
#include "interface/typed/secrets.hpp"

namespace velkarond::inspect {

using Token = velkaron_crypto::secret::Secret<32>;

struct Grant {
    Token token;
    std::uint64_t until = 0;                         // Unix time in milliseconds
    std::chrono::steady_clock::time_point deadline;  // the same end, on the monotonic clock
};

// What a granted token gives back to its caller.
struct Granted {
    Token token;
    std::uint64_t until = 0;
};

inline constexpr std::uint64_t MAX_MINUTES = 1440;

// The refusal texts of the grant and the check.
inline constexpr std::string_view OFF_TEXT =
    "inspection is off on this device: its person turns it on with `velkaron inspect on`, "
    "which gives the token";
inline constexpr std::string_view WRONG_TOKEN = "that is not the token inspection was turned on with";

struct Clocks {
    std::function<std::uint64_t()> wall_ms;  // 0 before 1970
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    static Clocks system();
};

class Inspection {
  public:
    explicit Inspection(Clocks clocks = Clocks::system()) : clocks_(std::move(clocks)) {}
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;

    // A new token for 1 to 1440 minutes; it replaces any earlier grant at once.
    std::expected<Granted, std::string> grant(std::uint64_t minutes);
    // Passes only the stored token, given as its bytes or as their hex text;
    // a check at or after the end forgets the grant.
    std::expected<void, std::string> check(const std::optional<velkaron_interface::typed::SecretReference>& token);
    // The status reply's view; an expired grant shows as off and is kept.
    velkaron_interface::table::Inspection shown() const;
    // Whether an unexpired grant was in force; inspection is off afterwards.
    bool revoke();

  private:
    Clocks clocks_;
    mutable std::mutex mutex_;
    std::optional<Grant> grant_;
};

}  // namespace velkarond::inspect

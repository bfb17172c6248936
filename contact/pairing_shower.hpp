#pragma once
// The showing side's handling of pairing messages, one at a time, apart
// from any socket: queued typers, the current attempt, failures and expiry.
#include <asio/ip/udp.hpp>
#include <chrono>
#include <deque>
#include <variant>

#include "contact/pairing.hpp"
#include "crypto/bip39.hpp"

namespace velkaron_contact::pairing {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// A UDP address, or the number the shower gave an incoming channel.
using PeerId = std::variant<asio::ip::udp::endpoint, std::uint64_t>;

inline constexpr std::size_t max_waiting = 16;
inline constexpr std::uint32_t max_failures = 3;

struct Heard {
    enum class Kind : std::uint8_t { Send, Mismatch, Done };
    Kind kind = Kind::Send;
    // To send back (Send), or the one final message (Done).
    std::vector<std::vector<std::uint8_t>> messages;
    std::optional<Paired> paired;
};

class ShowerState {
  public:
    ShowerState(LocalDevice local, velkaron_crypto::bip39::SecretText password,
                std::uint16_t channel)
        : local_(std::move(local)), password_(std::move(password)), channel_(channel) {}

    std::expected<Heard, ContactError> heard(const PeerId& sender, Bytes bytes,
                                             Clock::time_point now = Clock::now());
    // Drops an unconfirmed attempt older than the limit, as one failure.
    std::expected<void, ContactError> expire(Clock::time_point now, Duration limit);
    std::optional<Clock::time_point> deadline(Duration limit) const;

    std::uint32_t failures() const noexcept { return failures_; }
    std::size_t waiting() const noexcept { return waiting_.size(); }
    bool has_attempt() const noexcept { return attempt_.has_value(); }
    bool confirmed() const noexcept { return confirmed_; }
    // How many CPace exchanges this shower ran (resends run none).
    std::uint64_t cpace_runs() const noexcept { return cpace_runs_; }

  private:
    struct Waiting {
        PeerId sender;
        Nonce16 typer{};
        Nonce16 shower{};
    };
    struct Attempt {
        std::vector<std::uint8_t> typer_share;
        std::vector<std::vector<std::uint8_t>> replies;
        Clock::time_point started;
        PeerId sender;
        Secret32 k;
    };

    Heard on_hello(const PeerId& sender, const Record& m);
    std::expected<Heard, ContactError> on_share(const PeerId& sender, const Record& m,
                                                Clock::time_point now);
    std::expected<Heard, ContactError> on_confirm(const PeerId& sender, const Record& m);
    std::expected<Heard, ContactError> on_info(const PeerId& sender, const Record& m);
    // One more failure; the third ends the shower.
    std::expected<void, ContactError> fail();

    LocalDevice local_;
    velkaron_crypto::bip39::SecretText password_;
    std::uint16_t channel_;
    std::deque<Waiting> waiting_;
    std::optional<Attempt> attempt_;
    std::uint32_t failures_ = 0;
    bool confirmed_ = false;
    std::uint64_t cpace_runs_ = 0;
};

}  // namespace velkaron_contact::pairing

/*
 * Keeps at most one inspection token behind a mutex and answers whether inspection is on. grant
 * puts a fresh token in place, check compares what a request brings against it, and shown and
 * revoke report or drop it. Whether the grant is still in force is decided by the monotonic clock,
 * so setting the system time does not move its end; the wall-clock end is kept for callers to
 * read.
 */
#include "velkarond/inspect/grant.hpp"

#include "crypto/random.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::inspect {

namespace {

spdlog::logger& log() { return logger("velkarond::inspect"); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The token's bytes as given: hex text of even length decodes, bytes stay;
// anything else gives no bytes. The copy wipes itself.
velkaron_crypto::secret::SecretBuffer token_bytes(const velkaron_interface::typed::SecretReference& given) {
    using velkaron_crypto::secret::SecretBuffer;
    if (auto* b = std::get_if<SecretBuffer>(&given.v)) return *b;
    const std::string_view text = std::get<velkaron_interface::typed::SecretText>(given.v).view();
    // More than 128 digits would overrun the 64 bytes of out. An empty text gets through and gives
    // zero bytes, which then fail the length test in check.
    if (text.size() % 2 != 0 || text.size() > 2 * 64) return {};
    std::array<std::uint8_t, 64> out{};
    const std::size_t n = text.size() / 2;
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        // A bad digit does not end the loop; ok remembers it and the masks keep the -1 from
        // hex_digit within four bits. "4f" gives 4 << 4 | 15, which is 79.
        ok &= hi >= 0 && lo >= 0;
        out[i] = static_cast<std::uint8_t>(((hi & 15) << 4) | (lo & 15));
    }
    SecretBuffer bytes = ok ? SecretBuffer(std::span<const std::uint8_t>(out.data(), n)) : SecretBuffer();
    // out is a plain array that still holds the decoded token, so it is cleared by hand, whether
    // or not the text was good.
    velkaron_crypto::secret::wipe(out);
    return bytes;
}

}  // namespace

Clocks Clocks::system() {
    return Clocks{
        [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            // With the system clock set before 1970 the count is negative, and a bare cast would
            // make it a huge time.
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
        },
        [] { return std::chrono::steady_clock::now(); }};
}

std::expected<Granted, std::string> Inspection::grant(std::uint64_t minutes) {
    if (minutes < 1 || minutes > MAX_MINUTES)
        return std::unexpected("a grant lasts from 1 to " + std::to_string(MAX_MINUTES) + " minutes");
    Grant g;
    g.token = velkaron_crypto::random::random_secret<32>();
    g.until = clocks_.wall_ms() + minutes * 60'000;
    g.deadline = clocks_.monotonic() + std::chrono::minutes(minutes);
    // The caller's copy has to be taken before g is moved into grant_.
    Granted out{g.token, g.until};
    {
        std::lock_guard hold(mutex_);
        grant_ = std::move(g);
    }
    log().info("inspection turned on for {} minutes", minutes);
    return out;
}

std::expected<void, std::string> Inspection::check(
    const std::optional<velkaron_interface::typed::SecretReference>& token) {
    std::lock_guard hold(mutex_);
    if (!grant_) return std::unexpected(std::string(OFF_TEXT));
    if (clocks_.monotonic() >= grant_->deadline) {
        grant_.reset();
        return std::unexpected(std::string(OFF_TEXT));
    }
    const auto given = token ? token_bytes(*token) : velkaron_crypto::secret::SecretBuffer();
    // Only the 32 stored bytes match; the comparison's time does not depend on them.
    if (given.size() != Token::size() ||
        !velkaron_crypto::secret::equal_bytes(given.bytes(), grant_->token.bytes()))
        return std::unexpected(std::string(WRONG_TOKEN));
    return {};
}

velkaron_interface::table::Inspection Inspection::shown() const {
    velkaron_interface::table::Inspection out;
    std::lock_guard hold(mutex_);
    out.on = grant_ && clocks_.monotonic() < grant_->deadline;
    if (out.on) out.until = grant_->until;
    return out;
}

bool Inspection::revoke() {
    bool was_on = false;
    {
        std::lock_guard hold(mutex_);
        // An expired grant stays in grant_ until a check clears it, so its presence alone does not
        // mean that inspection was on.
        was_on = grant_ && clocks_.monotonic() < grant_->deadline;
        grant_.reset();
    }
    log().info("inspection turned off");
    return was_on;
}

}  // namespace velkarond::inspect

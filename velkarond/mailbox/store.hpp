#pragma once
// One mailbox store: the envelopes left for one person, the tokens under
// which deposits are taken, and how far each of the person's devices has
// fetched and acknowledged. It holds no lock and reads no clock: its owner
// locks it and passes the time.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <span>
#include <vector>

#include "platform/file_ops.hpp"

namespace velkarond::mailbox {

using Token = std::array<std::uint8_t, 16>;
using DeviceKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t thirty_days = 2'592'000;
inline constexpr std::uint64_t seconds_a_day = 86'400;
inline constexpr std::size_t envelope_most = 1024;
inline constexpr std::size_t page_most = 64;
// The own store's limits, per token.
inline constexpr std::uint64_t own_waiting = 256;
inline constexpr std::uint64_t own_daily = 1024;
// Ceilings of every store, whatever its limits say: envelopes held (64 MiB
// at most), active tokens, and tokens revoked without ever being active.
inline constexpr std::uint64_t store_waiting_most = 65'536;
inline constexpr std::size_t active_most = 16'384;
inline constexpr std::size_t revoked_most = 65'536;

struct Fetcher {
    std::uint64_t at = 0;
    std::uint64_t acked = 0;
    bool operator==(const Fetcher&) const = default;
};

// The content of state.json; tokens and device keys as lower-case hex.
struct Saved {
    std::set<std::string> active;
    std::set<std::string> revoked;
    std::uint64_t last = 0;
    std::uint64_t day = 0;
    std::map<std::string, std::uint32_t> deposits;
    std::map<std::string, Fetcher> fetchers;
    bool operator==(const Saved&) const = default;
};

// state.json's compact text, keys in their fixed order; and its reading,
// none for anything that is not a whole state.
std::string to_json(const Saved& saved);
std::optional<Saved> saved_from_json(std::string_view text);

struct Held {
    std::vector<std::uint8_t> envelope;
    std::uint64_t seq = 0;
    Token token{};
    std::uint64_t at = 0;
    bool operator==(const Held&) const = default;
};

// An envelope file: token, deposit time (little-endian), the envelope;
// none when shorter than 24 bytes.
std::vector<std::uint8_t> envelope_file(const Token& token, std::uint64_t at, std::span<const std::uint8_t> envelope);
std::optional<Held> held_from_file(std::uint64_t seq, std::span<const std::uint8_t> bytes);
// A file name read as an envelope's number: decimal, an optional "+".
std::optional<std::uint64_t> sequence_name(std::string_view name);

struct Limits {
    std::optional<std::uint64_t> waiting;
    std::optional<std::uint64_t> daily;
    // Envelopes the whole store may hold, whatever the limits above say.
    std::uint64_t ceiling = store_waiting_most;
};

enum class Refused : std::uint8_t { NotActive, Full, BadSize };

enum class Registered : std::uint8_t {
    Now,        // became active now
    Already,    // was active
    Revoked,    // revoked for good: stays inactive
    TooMany,    // the store holds as many active tokens as it may
};

struct Page {
    std::vector<Held> items;
    bool more = false;
};

struct Usage {
    Token token{};
    std::uint64_t waiting = 0;
    std::uint32_t deposits = 0;
    bool operator==(const Usage&) const = default;
};

std::string token_hex(const Token& token);

// The number of the last state.json a store's saves wrote, shared by the
// store and its saves.
struct StateLine {
    std::mutex lock;
    std::uint64_t written = 0;
    std::atomic<std::uint64_t> prepared{0};
};

// A prepared write of a store's state.json, numbered when prepared: it can
// be written after its store's lock is let go, and one older than a save
// already written is skipped, since that save holds everything this one does.
struct StateSave {
    std::string text;
    std::filesystem::path directory;
    std::shared_ptr<StateLine> line;
    std::uint64_t number = 0;
    velkaron_platform::file_ops::FileOps* ops = nullptr;

    // Creates the directory and replaces state.json; once it returns, the
    // state this save was made from (or a later one) is on disk.
    std::expected<void, std::error_code> write() const;
};

class Store {
  public:
    // Never fails: what cannot be read is left out. state.json is read and
    // written through `ops`.
    static Store load(const std::filesystem::path& directory,
                      velkaron_platform::file_ops::FileOps& ops = velkaron_platform::file_ops::system_ops());
    // The settings of a store kept for a hosted person.
    void set_hosted();

    std::expected<void, std::error_code> save() const;
    // The current state as a save for the caller to write once its lock is
    // let go.
    StateSave to_save() const;
    // Some change is not on disk yet: the last save made has not been
    // written (it failed, or is still to be written).
    bool unsaved() const;

    std::expected<std::uint64_t, Refused> deposit_within(const Token& token, std::span<const std::uint8_t> envelope,
                                                         std::uint64_t now, const Limits& limits);
    std::expected<std::uint64_t, Refused> deposit(const Token& token, std::span<const std::uint8_t> envelope,
                                                  std::uint64_t now);
    Page fetch(const DeviceKey& device, std::uint64_t after, std::uint64_t now);
    void ack(const DeviceKey& device, std::uint64_t seq, std::uint64_t now);
    void taken(std::uint64_t seq);
    void sweep(std::uint64_t now);
    // Forgets the fetchers whose device key (lower-case hex) is not among
    // `keys`; how many it forgot.
    std::size_t keep_fetchers(const std::set<std::string>& keys);
    Registered register_token(const Token& token);
    // The same without saving: many tokens registered in one request are
    // saved together through to_save.
    Registered register_unsaved(const Token& token);
    // False when the token was never active and revoked is at its ceiling.
    bool revoke(const Token& token);
    bool revoke_unsaved(const Token& token);
    bool is_active(const Token& token) const;
    std::vector<Token> active() const;
    std::vector<Usage> usage() const;
    std::uint64_t waiting_under(const Token& token) const;

    const Saved& saved() const { return saved_; }
    const std::map<std::uint64_t, Held>& held() const { return held_; }
    const std::filesystem::path& directory() const { return directory_; }
    bool hosted() const { return hosted_; }
    std::optional<std::uint64_t> deposit_keep() const { return deposit_keep_; }

  private:
    std::filesystem::path envelope_path(std::uint64_t seq) const;
    void remove_file(std::uint64_t seq) const;
    void save_quietly() const;

    std::optional<std::uint64_t> deposit_keep_ = thirty_days;
    std::filesystem::path directory_;
    Saved saved_;
    std::map<std::uint64_t, Held> held_;
    std::uint64_t fetcher_keep_ = thirty_days;
    bool hosted_ = false;
    // Every save is numbered, whether written at once or later.
    std::shared_ptr<StateLine> line_ = std::make_shared<StateLine>();
    velkaron_platform::file_ops::FileOps* ops_ = &velkaron_platform::file_ops::system_ops();
};

}  // namespace velkarond::mailbox

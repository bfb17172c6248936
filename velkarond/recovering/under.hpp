#pragma once
// The recovery under way on this device, kept in recovering.json, and the
// small reads the recovery's steps share: the person it is for, its words,
// its fingerprint and the short key of a removed device.
//
// The file holds the new recovery words in the clear (the format keeps
// them so): they are read and written only through buffers that are
// wiped, and no log line shows them.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bip39.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/wiped.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::recovering {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_crypto::bip39::RecoveryPhrase;

struct Under {
    // The new recovery words, as the file gives them.
    Wiped words;
    // The person being recovered, as hex text; none until known.
    std::optional<std::string> identity;
    // The recover entry's canonical bytes as hex; none until built.
    std::optional<std::string> entry;
    // The keys the recover entry removes, as hex.
    std::vector<std::string> forgotten;
    bool finishing = false;

    // A record with these words and nothing else.
    static Under with_words(std::string_view words);
    friend bool operator==(const Under& a, const Under& b);
};

// Every load, change and save of recovering.json, and its removal, holds
// this lock, so that no writer puts back a record another changed or
// removed meanwhile. Never held across an await; taken before any core lock.
inline std::mutex RECOVERING;

// The file's text: none when it is not one object with a string `words`
// (keys it does not know are skipped; a known key of the wrong type, or
// given twice, makes it no record).
std::optional<Under> read_under(std::span<const std::uint8_t> text);
// The compact form: the five keys in order, `null` for an absent value.
Wiped under_text(const Under& record);

// The record, or none when the file is missing or does not read.
std::optional<Under> load(daemon::Daemon& hub);
// Writes the whole record, owner-only.
std::expected<void, Error> save(daemon::Daemon& hub, const Under& record);

// Succeeds on a device without an identity yet.
std::expected<void, Error> not_set_up(daemon::Daemon& hub);

// The person the record names: 64 hex digits of 32 bytes, else none.
std::optional<Key32> identity_of(const Under& record);
// The same for a text; a text that is none is logged.
std::optional<Key32> identity_bytes(std::string_view text);
// The words as a recovery phrase.
std::expected<RecoveryPhrase, Error> phrase_of(const Under& record);
// The five words over the phrase's root key and this device's link key.
std::string the_fingerprint(daemon::Daemon& hub, const RecoveryPhrase& phrase);
// The first 16 hex digits of a key as 8 bytes; none (logged when the
// digits do not read) for an odd or short text.
std::optional<std::array<std::uint8_t, 8>> short_key(std::string_view text);

}  // namespace velkarond::recovering

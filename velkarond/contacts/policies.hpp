#pragma once
// The guardian policies seen in contacts' identity logs (seen-policies.json),
// the note shown beside a recovered contact, and the check that a session's
// peer is a device of a person by the log held here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/log.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::contacts {

// When this device first saw a policy, and whether first as a recovery's.
struct Seen {
    std::uint64_t at = 0;
    bool with_recovery = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};
// Policy ids as 64 lower-case hex digits.
using SeenPolicies = std::map<std::string, Seen>;

// The file's text read; anything but such an object, with nothing after it
// but white space, is an empty map.
SeenPolicies read_seen(std::string_view text);
// Compact, keys ascending.
std::string write_seen(const SeenPolicies& seen);

std::filesystem::path seen_policies_file(const std::filesystem::path& data_dir);
SeenPolicies seen_policies(const std::filesystem::path& data_dir);

// Records the person's policies not yet recorded; never fails. Recordings
// of one data directory run one at a time, so none drops another's entries.
void note_policies(daemon::Daemon& hub, const Key32& id);
// The same with the log in hand and the time given, for a data directory.
void note_policies_of(const std::filesystem::path& data_dir, const velkaron_identity::log::IdentityLog& log,
                      std::uint64_t now_ms);

struct RecoveredNote {
    std::string text;
    std::uint64_t delay = 0;  // seconds
    bool new_guardians = true;
    std::optional<std::uint64_t> seen;  // ms, when seen before the recovery
};
std::optional<RecoveredNote> recovered_note(daemon::Daemon& hub, const Key32& id, std::string_view name);
std::optional<RecoveredNote> recovered_note_of(const velkaron_identity::log::IdentityLog& log,
                                               const SeenPolicies& seen, std::string_view name);

// "2 days", "1 hour", "90 seconds".
std::string delay_text(std::uint64_t seconds);

bool proven_by_log(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& id);

}  // namespace velkarond::contacts

#pragma once
// The record of a finished recovery, recovered.json: what the aftermath
// still needs (the devices to pair again, the lost ones, what peers gave
// and answered, the kept changes seen or undone, the offers owed) and the
// hand-over of the recovery's end to guardians who have not heard yet.
// Changed only through `update_recovered`, under RECOVERED.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velkarond/hub/error.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::recovering {

using Key32 = std::array<std::uint8_t, 32>;

// One guardian not yet told: its persona, the helper's relationship space
// with it, and the guardian person when known.
struct NotHeard {
    std::string persona;
    std::string space;
    std::optional<std::string> person;

    std::optional<Key32> persona_id() const;
    std::optional<Key32> space_id() const;
    std::optional<Key32> person_id() const;
    friend bool operator==(const NotHeard&, const NotHeard&) = default;
};

struct Handing {
    std::string identity;
    std::string root;
    std::optional<std::uint16_t> port;
    std::vector<NotHeard> guardians;
    friend bool operator==(const Handing&, const Handing&) = default;
};

struct Recovered {
    std::vector<std::string> pair_again;
    std::vector<std::string> forgotten;
    std::optional<std::uint64_t> lost_at;
    std::optional<std::uint64_t> finished_ms;
    std::vector<std::string> answered;
    std::vector<std::string> got;
    std::vector<std::string> kept_seen;
    std::map<std::string, std::string> undone;
    std::map<std::string, std::vector<std::string>> owed;
    std::optional<Handing> handing;
    friend bool operator==(const Recovered&, const Recovered&) = default;
};

// Every read-modify-write of recovered.json holds it; plain file work only.
inline std::mutex RECOVERED;

// The text's record; none when it is not JSON, repeats a key, lacks a
// required key or holds a value of the wrong type.
std::optional<Recovered> read_recovered(std::span<const std::uint8_t> text);
// Compact, every field present, `undone` and `owed` keys in byte order.
std::string recovered_text(const Recovered& record);

// None for a missing or unreadable file; nothing logged.
std::optional<Recovered> load_recovered(const paths::Paths& paths);
// Writes the whole record, owner-only; the file error when it was not written.
std::expected<void, Error> write_recovered(const paths::Paths& paths, const Recovered& record);
// The same, a failed write logged as a warning.
void save_recovered(const paths::Paths& paths, const Recovered& record);

// The nine changes `update_recovered` makes.
namespace change {
struct DropHanding {};
struct DropGuardianText {
    std::string persona;
};
struct DropListed {
    std::vector<NotHeard> guardians;
};
struct DropGuardian {
    Key32 persona{};
};
struct SetPort {
    std::optional<std::uint16_t> port;
};
struct SetHanding {
    Handing handing;
};
struct DropGuardians {
    std::vector<Key32> personas;
};
struct SetPairAgain {
    std::vector<std::string> pair_again;
};
struct RecordUndo {
    Key32 kept{};
    Key32 made{};
    std::vector<Key32> people;
};
}  // namespace change
using Change = std::variant<change::DropHanding, change::DropGuardianText, change::DropListed, change::DropGuardian,
                            change::SetPort, change::SetHanding, change::DropGuardians, change::SetPairAgain,
                            change::RecordUndo>;

// The change applied to a record in memory; `now_ms` stamps `finished_ms`.
void apply(Recovered& record, const Change& change, std::uint64_t now_ms);
// Under RECOVERED: loads, applies and saves; false, and nothing written,
// when there is no record.
bool update_recovered(const paths::Paths& paths, const Change& change);
// The same for a request, which must not answer success over a record that
// was not written: the file error instead of a log line.
std::expected<bool, Error> change_recovered(const paths::Paths& paths, const Change& change);

// A hand-over with guardians still to be told; read without the lock.
bool kept(const paths::Paths& paths);

}  // namespace velkarond::recovering

/*
 * Turns the reason a session closed with into a per-device record that one side could not read the
 * other, and into a sentence a user can act on. A reason passes through classify, which picks out
 * the unreadable cases and cleans the text, then into the record table, where repeated failures
 * lengthen the wait before the device is due again. Each access to that table holds its mutex, and
 * callers get copies, never references into it. A record lasts until synced erases it; a new link
 * key, a newly reported release or a network change only clears its wait.
 */
#include "velkarond/peers/unreadable.hpp"

#include <span>
#include <vector>

#include "encoding/codec.hpp"
#include "encoding/text_unicode.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/hub/version.hpp"
#include "velkarond/peers/placement.hpp"

namespace velkarond::unreadable {

namespace {

// Matched byte for byte against what the peer sent: with another prefix, classify would return
// nothing for closes worded this way.
constexpr std::string_view violation_prefix = "protocol violation: ";
constexpr std::string_view release_marker = "; velkaron ";
constexpr std::size_t plain_limit = 120;

// The length of the UTF-8 character at the start of `rest`, 1 for a byte
// that starts no valid sequence.
std::size_t char_length(std::string_view rest) {
    // Tries ever longer prefixes, so the shortest valid one is the character: for "é" one byte
    // fails and two pass.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    for (std::size_t n = 1; n <= 4 && n <= bytes.size(); ++n) {
        if (velkaron_encoding::codec::valid_utf8(bytes.first(n))) return n;
    }
    // Never 0, since plain removes this many bytes and would otherwise loop forever.
    return 1;
}

// A reported release: 1 to 16 bytes of digits and dots, a digit first.
std::optional<std::string> release_of(std::string_view text) {
    // The text comes from the peer, so "1.4.2" passes while "1.4-beta" or "v1" gives none.
    text = trim(text);
    if (text.empty() || text.size() > 16) return std::nullopt;
    if (text[0] < '0' || text[0] > '9') return std::nullopt;
    for (char c : text) {
        if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
    }
    return std::string(text);
}

// The runs of digits as numbers; a run too large for 64 bits is dropped.
std::vector<std::uint64_t> numbers_of(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool fits = true;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // Tested before multiplying, so value never wraps. After an overflow the loop still
            // consumes the rest of the run, which would otherwise be read as a second number.
            if (value > (UINT64_MAX - digit) / 10) fits = false;
            if (fits) value = value * 10 + digit;
        }
        if (fits) out.push_back(value);
    }
    return out;
}

std::uint64_t seconds_since_epoch(Wall::time_point at) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // A clock set before 1970 gives 0; the bare cast would wrap to a huge number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// The first failure waits first_delay, and each later one twice the previous wait, up to
// longest_delay. Assigning an empty Backoff starts this over.
void Backoff::failed(Mono::time_point now) {
    Mono::duration d = first_delay;
    if (delay) d = std::min<Mono::duration>(*delay * 2, longest_delay);
    delay = d;
    next = now + d;
}

Mono::duration Backoff::left(Mono::time_point now) const {
    if (!next || *next <= now) return Mono::duration::zero();
    return *next - now;
}

// Makes peer text fit for one line of printable ASCII: a run of white space becomes one space,
// none at either end, and any other character one '?'. So "bad\t\ttag é" gives "bad tag ?". The
// limit counts bytes written, not read.
std::string plain(std::string_view text) {
    std::string out;
    while (!text.empty() && out.size() < plain_limit) {
        if (const std::size_t ws = velkaron_encoding::text::white_space_at(text)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
            text.remove_prefix(ws);
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte >= 33 && byte <= 126) {
            out += static_cast<char>(byte);
            text.remove_prefix(1);
        } else {
            out += '?';
            text.remove_prefix(char_length(text));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::optional<Classified> classify(const CloseReason& reason) {
    using Kind = CloseReason::Kind;
    // This side found the violation, so theirs is false and no release is known.
    if (reason.kind == Kind::ProtocolViolation) return Classified{plain(reason.detail), false, std::nullopt};
    if (reason.kind != Kind::ClosedByPeer) return std::nullopt;
    std::string_view text = reason.detail;
    if (!text.starts_with(violation_prefix)) return std::nullopt;
    text.remove_prefix(violation_prefix.size());
    // The last marker counts, as the reason before it may contain the same words. "protocol
    // violation: bad tag; velkaron 1.4.2" gives reason "bad tag" and version "1.4.2"; a malformed
    // release is dropped but the reason is kept.
    const std::size_t at = text.rfind(release_marker);
    if (at == std::string_view::npos) return Classified{plain(text), true, std::nullopt};
    return Classified{plain(text.substr(0, at)), true, release_of(text.substr(at + release_marker.size()))};
}

// True without a reason as well as for one that classify turns down.
bool reads_again(const std::optional<CloseReason>& reason) { return !reason || !classify(*reason); }

std::string says(const Unreadable& record, std::string_view name, std::string_view release) {
    const std::string who(name);
    const std::string ours(release);
    if (!record.version) {
        if (record.theirs) {
            return who + " cannot read what this Velkaron (" + ours +
                   ") sends: it runs another release. Update the older of the two to sync.";
        }
        return who + " speaks a Velkaron this one (" + ours +
               ") cannot read: it runs another release. Update the older of the two to sync.";
    }
    const std::string& theirs = *record.version;
    // Compared number by number, not as text: 1.10 is newer than 1.9, and 1.2 counts as older than
    // 1.2.0.
    const auto a = numbers_of(theirs);
    const auto b = numbers_of(release);
    if (a < b) return who + " speaks an older Velkaron (" + theirs + "). Update it to sync.";
    if (b < a) {
        return who + " speaks a newer Velkaron (" + theirs + ") than this device (" + ours +
               "). Update this device to sync.";
    }
    return who + " sent something this device cannot read, though both run Velkaron " + theirs +
           ". They do not sync.";
}

// Returns a copy only for a new record or a newly learnt release, so repeats of the same failure
// are recorded silently.
std::optional<Unreadable> Unreadables::closed(const Key32& device, const Key32& peer,
                                              const CloseReason& reason) {
    auto classified = classify(reason);
    if (!classified) return std::nullopt;
    std::lock_guard g(mutex_);
    auto [it, is_new] = records_.try_emplace(device);
    Unreadable& record = it->second;
    if (is_new) {
        record.since = seconds_since_epoch(clock_.wall());
        record.link_key = peer;
        record.theirs = classified->theirs;
    }
    bool due_report = false;
    // An empty stored version differs from any reported one, so the first release named after an
    // unversioned failure is reported too.
    if (classified->version && classified->version != record.version) {
        due_report = true;
        record.backoff = {};
        record.link_key = peer;
    } else if (record.link_key != peer) {
        record.backoff = {};
        record.link_key = peer;
    }
    record.reason = std::move(classified->reason);
    record.theirs = classified->theirs;
    // A close that names no release leaves the known one in place.
    if (classified->version) record.version = std::move(classified->version);
    // Must follow the resets above, so that a changed key or release begins again at first_delay.
    record.backoff.failed(clock_.mono());
    if (is_new || due_report) return record;
    return std::nullopt;
}

// Not a pure query: asking with another link key stores that key and clears the wait, which makes
// the device due at once.
bool Unreadables::due(const Key32& device, const Key32& link_key) {
    std::lock_guard g(mutex_);
    auto it = records_.find(device);
    if (it == records_.end()) return true;
    Unreadable& record = it->second;
    if (record.link_key != link_key) {
        record.backoff = {};
        record.link_key = link_key;
    }
    return !record.backoff.next || clock_.mono() >= *record.backoff.next;
}

std::optional<velkaron_interface::table::Unreadable> Unreadables::of(const Key32& device,
                                                                     std::string_view name) const {
    Unreadable copy;
    std::uint64_t retry = 0;
    {
        std::lock_guard g(mutex_);
        auto it = records_.find(device);
        if (it == records_.end()) return std::nullopt;
        copy = it->second;
        const auto left = copy.backoff.left(clock_.mono());
        // Rounded down, so 0 can show while up to a second is still left.
        retry = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    }
    velkaron_interface::table::Unreadable shown;
    shown.says = says(copy, name, velkarond::version);
    shown.reason = std::move(copy.reason);
    shown.retry_in_s = retry;
    shown.since = copy.since;
    shown.theirs = copy.theirs;
    shown.version = std::move(copy.version);
    return shown;
}

std::optional<Unreadable> Unreadables::get(const Key32& device) const {
    std::lock_guard g(mutex_);
    auto it = records_.find(device);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

bool Unreadables::synced(const Key32& device) {
    std::lock_guard g(mutex_);
    // With the record gone, the next unreadable close counts as new and is reported again.
    return records_.erase(device) != 0;
}

void Unreadables::network_changed() {
    std::lock_guard g(mutex_);
    // Reasons, versions and start times stay; only the waits go, making every recorded device due
    // now.
    for (auto& [device, record] : records_) record.backoff = {};
}

}  // namespace velkarond::unreadable

namespace velkarond::daemon {

std::string unreadable_name(Daemon& hub, const PeerKind& kind) {
    if (const auto* own = std::get_if<peer::Own>(&kind)) return device_name(hub, own->device);
    if (const auto* contact = std::get_if<peer::Contact>(&kind)) {
        std::optional<std::string> name;
        {
            // The name is copied out so that the core lock is released before the text is built.
            auto core = hub.core();
            for (const auto& record : core->contacts()) {
                if (record.identity == contact->person) {
                    name = record.display_name;
                    break;
                }
            }
        }
        if (name) return "One of " + *name + "'s devices";
        return "A contact's device";
    }
    return "A device";
}

}  // namespace velkarond::daemon

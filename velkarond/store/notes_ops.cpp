// Changing single succession notes, and the two texts they are keyed by.

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "identity/model.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace {

// A pair relayed again within this time is not noted anew, which limits how often note_relayed
// saves.
constexpr std::uint64_t hour_ms = 3'600'000;
constexpr std::uint64_t thirty_days_ms = 2'592'000'000;

// A time ahead of the clock counts as age 0: with at = 500 and now = 400 the plain unsigned
// difference would wrap to a huge age and expire the note at once.
std::uint64_t age(std::uint64_t at, std::uint64_t now) { return at > now ? 0 : now - at; }

// Gives none unless the text decodes to exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_of(std::string_view text) {
    const auto bytes = velkaron_identity::model::hex_decode(text);
    if (bytes.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::ranges::copy(bytes, out.begin());
    return out;
}

}  // namespace

// At most the first four bytes, so eight hex digits; the minimum is needed because `first` must
// not be asked for more bytes than the span holds.
std::string short_(std::span<const std::uint8_t> bytes) {
    return velkaron_encoding::text::hex(bytes.first(std::min<std::size_t>(bytes.size(), 4)));
}

std::optional<Id> hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    return hex_of<32>(text);
}

// Hashes the encodings joined in the order given, so the same ops in another order give another
// text.
std::string ops_hash(std::span<const SpaceOp> ops) {
    std::vector<std::uint8_t> all;
    for (const SpaceOp& op : ops) {
        const std::vector<std::uint8_t> encoded = op.encoded();
        all.insert(all.end(), encoded.begin(), encoded.end());
    }
    return velkaron_encoding::text::hex(velkaron_crypto::derive::hash(all));
}

// An empty verdict clears the note. An unchanged one returns before save_notes, so repeating a
// call costs no write.
void Core::note_verdict(const Id& space_id, std::optional<std::string> verdict) {
    auto it = holders.find(space_id);
    if (it == holders.end() || it->second.notes.verdict == verdict) return;
    it->second.notes.verdict = std::move(verdict);
    it->second.save_notes();
}

// The flag only goes from false to true here, so saving happens once at most until the notes are
// replaced.
void Core::moved_seen(const Id& space_id) {
    auto it = holders.find(space_id);
    if (it == holders.end() || it->second.notes.moved_seen) return;
    it->second.notes.moved_seen = true;
    it->second.save_notes();
}

// Takes note only of two different people, neither of them this identity, who both have a role in
// a space of kind 4 and have not left it. In other cases nothing is changed or saved.
void Core::note_relayed(const Id& group, const Id& a, const Id& b, std::uint64_t now) {
    auto it = holders.find(group);
    if (it == holders.end() || !it->second.space) return;
    const Space& space = *it->second.space;
    if (!space.kind().is(4) || a == b) return;
    if (identity && (a == identity->log.id() || b == identity->log.id())) return;
    for (const Id& who : {a, b}) {
        if (!space.role_of(who) || space.has_left(who)) return;
    }
    // Putting the lower id first gives (a, b) and (b, a) the same key, so a pair has one time
    // whichever way round it is reported. relayed_for splits the key at the space between the two.
    const auto& [low, high] = a < b ? std::pair(a, b) : std::pair(b, a);
    const std::string key = velkaron_encoding::text::hex(low) + " " + velkaron_encoding::text::hex(high);
    auto& relayed = it->second.notes.relayed;
    // A pair noted at 0 is left alone at 3,599,999 and noted again at 3,600,000. This return also
    // skips the sweep and the save below.
    if (auto seen = relayed.find(key); seen != relayed.end() && age(seen->second, now) < hour_ms) return;
    relayed[key] = now;
    // Old pairs are swept only when a pair is noted, so relayed_for has to check the age for
    // itself.
    std::erase_if(relayed, [&](const auto& kv) { return age(kv.second, now) >= thirty_days_ms; });
    it->second.save_notes();
}

std::vector<std::pair<Id, Id>> Core::relayed_for(const Id& group, std::uint64_t now) const {
    auto it = holders.find(group);
    if (it == holders.end()) return {};
    std::vector<std::pair<Id, Id>> out;
    for (const auto& [key, at] : it->second.notes.relayed) {
        if (age(at, now) >= thirty_days_ms) continue;
        const auto space = key.find(' ');
        // Keys read from the file can be any string, so one that does not split into two ids of 64
        // hex digits is skipped.
        if (space == std::string::npos) continue;
        auto a = hex32(std::string_view(key).substr(0, space));
        auto b = hex32(std::string_view(key).substr(space + 1));
        if (a && b) out.emplace_back(*a, *b);
    }
    return out;
}

// Works on the space that current() gives for the id. It does not call save_notes itself: it
// counts a change and returns the text of the full notes to the caller, or none when there is no
// holder.
std::optional<std::string> Core::note_last_call(const Id& space_id, succession::LastCall call) {
    auto it = holders.find(current(space_id));
    if (it == holders.end()) return std::nullopt;
    it->second.notes.last_call = std::move(call);
    it->second.changes += 1;
    return succession::write_notes(it->second.notes);
}

std::optional<LastCallTyped> Core::last_call_typed(const Id& space_id) const {
    return last_call_typed(space_id, account_spaces());
}

// The first link of the chain whose holder has a last call decides. If its ids do not decode, the
// answer is none and later links are not tried. The result carries the space asked for, not the
// link where the call was found.
std::optional<LastCallTyped> Core::last_call_typed(
    const Id& space_id, std::span<const velkaron_space::account::SpaceRecord> records) const {
    for (const Id& link : chain_in(records, space_id)) {
        auto it = holders.find(link);
        if (it == holders.end() || !it->second.notes.last_call) continue;
        const succession::LastCall& call = *it->second.notes.last_call;
        auto id = hex_of<16>(call.id);
        auto who = hex_of<8>(call.who);
        if (!id || !who) {
            logger("velkarond::core")
                .error("the last call noted for {} has an id not in hex", velkaron_encoding::text::hex(space_id));
            return std::nullopt;
        }
        std::uint64_t number = 0;
        // The lowest byte comes first: bytes 01 02 followed by zeros give 0x0201, or 513.
        for (std::size_t i = 0; i < 8; ++i) number |= std::uint64_t{(*who)[i]} << (8 * i);
        return LastCallTyped{*id, number, call.name, call.how, call.at, space_id};
    }
    return std::nullopt;
}

}  // namespace velkarond::core

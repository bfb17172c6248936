/*
 * Turns the recovery record into JSON text and back, and carries changes to it through to disk.
 * Loading reads the file's bytes and parses them strictly into a `Recovered`, where one value of
 * the wrong shape refuses the whole record. A change goes load, `apply` in memory, then a write of
 * the full text, with RECOVERED held over the three steps so that two changes cannot overwrite
 * each other. Plain loads and plain writes take no lock here, so a caller that builds a write on
 * an earlier load has to hold RECOVERED itself.
 */
#include "velkarond/recovering/recovered.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/json_unique.hpp"
#include "velkarond/recovering/recovering_log.hpp"

namespace velkarond::recovering {

namespace recovered_file {

using Json = nlohmann::ordered_json;

// Each reader says whether the value had the right shape; an absent key
// leaves `out` as it was.
bool string_of(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}

// Clears `out` first, so the array replaces what was there. A non-text item fails halfway and
// leaves the items before it in `out`; callers drop the whole record on false.
bool texts(const Json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return false;
    out.clear();
    for (const auto& item : j) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// Null empties `out`, while an absent key never gets here. Negative numbers and fractions are not
// unsigned and fail.
template <class N>
bool number_or_null(const Json& j, std::optional<N>& out) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    if (!j.is_number_unsigned()) return false;
    const auto v = j.get<std::uint64_t>();
    // Checked before the cast, which would wrap: for a 16-bit port 70000 is above 65535 and
    // refused, where the cast alone would give 4464.
    if (v > std::numeric_limits<N>::max()) return false;
    out = static_cast<N>(v);
    return true;
}

// `field(value)` for a present key; false when absent and required.
template <class F>
bool member(const Json& object, const char* key, bool required, F field) {
    const auto it = object.find(key);
    if (it == object.end()) return !required;
    return field(*it);
}

// Null and an absent `person` both mean that the person is not known. Any other non-text value
// refuses the guardian.
std::optional<NotHeard> read_guardian(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    NotHeard g;
    const bool ok = member(j, "persona", true, [&](const Json& v) { return string_of(v, g.persona); }) &&
                    member(j, "space", true, [&](const Json& v) { return string_of(v, g.space); }) &&
                    member(j, "person", false, [&](const Json& v) {
                        if (v.is_null()) return true;
                        g.person.emplace();
                        return string_of(v, *g.person);
                    });
    if (!ok) return std::nullopt;
    return g;
}

// One malformed guardian refuses the hand-over, and through `read_recovered` the whole record, so
// a partly read list is never acted on.
std::optional<Handing> read_handing(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Handing h;
    const bool ok = member(j, "identity", true, [&](const Json& v) { return string_of(v, h.identity); }) &&
                    member(j, "root", true, [&](const Json& v) { return string_of(v, h.root); }) &&
                    member(j, "port", false, [&](const Json& v) { return number_or_null(v, h.port); }) &&
                    member(j, "guardians", true, [&](const Json& v) {
                        if (!v.is_array()) return false;
                        for (const auto& item : v) {
                            auto g = read_guardian(item);
                            if (!g) return false;
                            h.guardians.push_back(std::move(*g));
                        }
                        return true;
                    });
    if (!ok) return std::nullopt;
    return h;
}

Json list_json(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// Null stands for an empty value, which `number_or_null` reads back as empty.
template <class N>
Json optional_json(const std::optional<N>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<Key32> key_of(const std::string& text) { return velkaron_encoding::text::unhex<32>(text); }

// Removes every guardian whose persona text passes `drop`.
template <class P>
void drop_guardians(Recovered& record, P drop) {
    if (!record.handing) return;
    // The hand-over stays in place when its last guardian goes: `handing` is then set with an
    // empty list, and `kept` answers false for it.
    std::erase_if(record.handing->guardians, [&](const NotHeard& g) { return drop(g.persona); });
}

}  // namespace recovered_file

// The ids are worked out from the text at each call. The reader checks only that the fields are
// text, so a value that is not a 32-byte hex id still loads and gives none here.
std::optional<Key32> NotHeard::persona_id() const { return recovered_file::key_of(persona); }
std::optional<Key32> NotHeard::space_id() const { return recovered_file::key_of(space); }
std::optional<Key32> NotHeard::person_id() const {
    if (!person) return std::nullopt;
    return recovered_file::key_of(*person);
}

std::optional<Recovered> read_recovered(std::span<const std::uint8_t> text) {
    using namespace recovered_file;
    auto parsed = parse_unique(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    Recovered r;
    // Makes a reader bound to one field of `r`, in the one-argument form that `member` calls.
    const auto list = [](std::vector<std::string>& out) { return [&out](const Json& v) { return texts(v, out); }; };
    // Stops at the first key that fails. Only `pair_again` must be there; any other absent key
    // leaves its field empty.
    const bool ok =
        member(j, "pair_again", true, list(r.pair_again)) && member(j, "forgotten", false, list(r.forgotten)) &&
        member(j, "lost_at", false, [&](const Json& v) { return number_or_null(v, r.lost_at); }) &&
        member(j, "finished_ms", false, [&](const Json& v) { return number_or_null(v, r.finished_ms); }) &&
        member(j, "answered", false, list(r.answered)) && member(j, "got", false, list(r.got)) &&
        member(j, "kept_seen", false, list(r.kept_seen)) &&
        member(j, "undone", false,
               [&](const Json& v) {
                   if (!v.is_object()) return false;
                   for (const auto& [key, value] : v.items()) {
                       // `r.undone[key]` makes the entry before the value is checked. That does no
                       // harm, since a failure discards `r` altogether.
                       if (!string_of(value, r.undone[key])) return false;
                   }
                   return true;
               }) &&
        member(j, "owed", false,
               [&](const Json& v) {
                   if (!v.is_object()) return false;
                   for (const auto& [key, value] : v.items()) {
                       if (!texts(value, r.owed[key])) return false;
                   }
                   return true;
               }) &&
        member(j, "handing", false, [&](const Json& v) {
            // `recovered_text` writes null when there is no hand-over, so null has to read back as
            // none and not as a malformed one.
            if (v.is_null()) return true;
            r.handing = read_handing(v);
            return r.handing.has_value();
        });
    if (!ok) return std::nullopt;
    return r;
}

// An ordered JSON object keeps its keys as inserted, so the order of these assignments is the
// order in the file.
std::string recovered_text(const Recovered& r) {
    using namespace recovered_file;
    Json j = Json::object();
    j["pair_again"] = list_json(r.pair_again);
    j["forgotten"] = list_json(r.forgotten);
    j["lost_at"] = optional_json(r.lost_at);
    j["finished_ms"] = optional_json(r.finished_ms);
    j["answered"] = list_json(r.answered);
    j["got"] = list_json(r.got);
    j["kept_seen"] = list_json(r.kept_seen);
    Json undone = Json::object();
    for (const auto& [key, value] : r.undone) undone[key] = value;
    j["undone"] = std::move(undone);
    Json owed = Json::object();
    for (const auto& [key, people] : r.owed) owed[key] = list_json(people);
    j["owed"] = std::move(owed);
    if (r.handing) {
        Json h = Json::object();
        h["identity"] = r.handing->identity;
        h["root"] = r.handing->root;
        h["port"] = optional_json(r.handing->port);
        Json guardians = Json::array();
        for (const auto& g : r.handing->guardians) {
            Json one = Json::object();
            one["persona"] = g.persona;
            one["space"] = g.space;
            one["person"] = g.person ? Json(*g.person) : Json(nullptr);
            guardians.push_back(std::move(one));
        }
        h["guardians"] = std::move(guardians);
        j["handing"] = std::move(h);
    } else {
        j["handing"] = nullptr;
    }
    // Bytes that are not valid UTF-8 come out as the replacement character; with the default
    // handler `dump` would throw on them.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Recovered> load_recovered(const paths::Paths& paths) {
    std::ifstream in(paths.recovered(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return read_recovered(bytes);
}

std::expected<void, Error> write_recovered(const paths::Paths& paths, const Recovered& record) {
    const auto text = recovered_text(record);
    // A view into `text`, which therefore has to live until the write returns.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = paths::write_private(paths.recovered(), bytes, 0600); !written) {
        return std::unexpected(Error::io("cannot write " + paths.recovered().string(), written.error()));
    }
    return {};
}

// For callers that can go on without the record: a failed write reaches the log and not the
// caller.
void save_recovered(const paths::Paths& paths, const Recovered& record) {
    if (auto written = write_recovered(paths, record); !written) {
        log().warn("cannot keep the devices to pair again: {}", written.error().code().message());
    }
}

// Works on memory alone and takes no lock, so the caller guards the record. The branch is chosen
// by the type held in the variant. There is no final else: a type added to `Change` without a
// branch here compiles and changes nothing.
void apply(Recovered& record, const Change& change, std::uint64_t now) {
    using namespace recovered_file;
    using velkaron_encoding::text::hex;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, change::DropHanding>) {
                record.handing.reset();
            } else if constexpr (std::is_same_v<C, change::DropGuardianText>) {
                // Compares the stored text as it is, so this also reaches a persona that is not
                // valid hex and has no id.
                drop_guardians(record, [&](const std::string& p) { return p == c.persona; });
            } else if constexpr (std::is_same_v<C, change::DropListed>) {
                // Matches on the persona alone; a guardian whose space or person differs from the
                // listed one is dropped too.
                drop_guardians(record, [&](const std::string& p) {
                    return std::ranges::any_of(c.guardians, [&](const NotHeard& g) { return g.persona == p; });
                });
            } else if constexpr (std::is_same_v<C, change::DropGuardian>) {
                // The id is turned to text once, before the search. A stored persona matches only
                // when it is spelt exactly as `hex` spells it.
                drop_guardians(record, [&, text = hex(c.persona)](const std::string& p) { return p == text; });
            } else if constexpr (std::is_same_v<C, change::SetPort>) {
                // Sets or replaces a port but never clears one; without a hand-over nothing
                // happens.
                if (record.handing && c.port) record.handing->port = c.port;
            } else if constexpr (std::is_same_v<C, change::SetHanding>) {
                record.handing = c.handing;
            } else if constexpr (std::is_same_v<C, change::DropGuardians>) {
                for (const auto& persona : c.personas) {
                    drop_guardians(record, [text = hex(persona)](const std::string& p) { return p == text; });
                }
            } else if constexpr (std::is_same_v<C, change::SetPairAgain>) {
                // The list is replaced, not added to, and this is the one change that uses `now`.
                record.pair_again = c.pair_again;
                record.finished_ms = now;
            } else if constexpr (std::is_same_v<C, change::RecordUndo>) {
                const auto made = hex(c.made);
                // Undoing kept change K by change M for people P and Q gives `undone` K to M and
                // `owed` M to P, Q. A later undo of K points it at the new change.
                record.undone[hex(c.kept)] = made;
                // Indexing `owed` would create an empty list, so it is touched only when somebody
                // is owed an offer.
                if (!c.people.empty()) {
                    auto& owed = record.owed[made];
                    for (const auto& person : c.people) owed.push_back(hex(person));
                }
            }
        },
        change);
}

// RECOVERED is a plain mutex, so a caller that already holds it must not come here. A change never
// creates the record: the first one has to come from `write_recovered` or `save_recovered`.
std::expected<bool, Error> change_recovered(const paths::Paths& paths, const Change& change) {
    auto held = daemon::lock(RECOVERED);
    auto record = load_recovered(paths);
    if (!record) return false;
    apply(*record, change, recovered_file::now_ms());
    if (auto written = write_recovered(paths, *record); !written) return std::unexpected(written.error());
    return true;
}

bool update_recovered(const paths::Paths& paths, const Change& change) {
    auto changed = change_recovered(paths, change);
    if (!changed) log().warn("cannot keep the devices to pair again: {}", changed.error().code().message());
    // A failed write still answers true, because a record was there. True therefore does not prove
    // that the change reached the disk; the log line tells that.
    return changed.value_or(true);
}

// A hand-over whose guardians have all been dropped counts as none.
bool kept(const paths::Paths& paths) {
    const auto record = load_recovered(paths);
    return record && record->handing && !record->handing->guardians.empty();
}

}  // namespace velkarond::recovering

/*
 * Turns succession notes into JSON text and back. Reading parses the bytes, then hands each member
 * to a small reader for its shape; the readers return optionals, so one failure travels up through
 * the map, set and null wrappers and ends in default notes, with no error reported. Writing puts
 * out every member, using null for an empty optional, which the null-aware readers take back as
 * empty.
 */
#include "velkarond/store/notes.hpp"

#include <nlohmann/json.hpp>

#include "velkarond/hub/json_unique.hpp"

namespace velkarond::core::succession {

namespace {

using Json = nlohmann::ordered_json;

// Each reader gives none for a value of another shape.
std::optional<std::string> text(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
}

// The parser stores 5 as unsigned, so it reads; -5 and 5.0 are refused rather than converted.
std::optional<std::uint64_t> number(const Json& j) {
    if (!j.is_number_unsigned()) return std::nullopt;
    return j.get<std::uint64_t>();
}

std::optional<bool> boolean(const Json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
}

// Repeated strings collapse into one, but a single element that is not a string refuses the whole
// array.
std::optional<std::set<std::string>> text_set(const Json& j) {
    if (!j.is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const Json& e : j) {
        auto t = text(e);
        if (!t) return std::nullopt;
        out.insert(std::move(*t));
    }
    return out;
}

// The value type follows from what `read` returns: with `text` the result is a map of strings,
// with `number` a map of integers. One value that `read` refuses refuses the whole map.
template <class Read>
auto map_of(const Json& j, Read read)
    -> std::optional<std::map<std::string, typename decltype(read(j))::value_type>> {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, typename decltype(read(j))::value_type> out;
    for (const auto& [k, v] : j.items()) {
        auto value = read(v);
        if (!value) return std::nullopt;
        out[k] = std::move(*value);
    }
    return out;
}

// A null gives an empty optional inside a present one.
template <class Read>
auto nullable_of(const Json& j, Read read) -> std::optional<decltype(read(j))> {
    if (j.is_null()) return decltype(read(j)){};
    auto value = read(j);
    // The outer optional stays empty here, which `with` in notes_of takes as a failure; null must
    // not end up on this path.
    if (!value) return std::nullopt;
    return value;
}

// All five members are required here, unlike those of the notes themselves, where a missing one
// keeps its default.
std::optional<LastCall> last_call(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto field = [&](const char* name) -> const Json* {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    const Json *id = field("id"), *who = field("who"), *name = field("name"), *how = field("how"),
               *at = field("at");
    if (!id || !who || !name || !how || !at) return std::nullopt;
    auto i = text(*id), w = text(*who), n = text(*name), h = text(*how);
    auto a = number(*at);
    if (!i || !w || !n || !h || !a) return std::nullopt;
    return LastCall{std::move(*i), std::move(*w), std::move(*n), std::move(*h), *a};
}

std::optional<Notes> notes_of(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Notes n;
    bool ok = true;
    // A present member that does not read refuses the whole file.
    auto with = [&](const char* name, auto read, auto& into) {
        auto it = j.find(name);
        // After the first failure the remaining members are passed over; an absent member leaves
        // `into` at its default.
        if (!ok || it == j.end()) return;
        auto value = read(*it);
        if (!value) {
            ok = false;
            return;
        }
        // For a nullable member `*value` is itself an optional, so a null in the file assigns an
        // empty one.
        into = std::move(*value);
    };
    with("posted", [](const Json& v) { return map_of(v, text); }, n.posted);
    with("verdict", [](const Json& v) { return nullable_of(v, text); }, n.verdict);
    with("did_not_stand", text_set, n.did_not_stand);
    with("pending", [](const Json& v) { return map_of(v, text); }, n.pending);
    with("unchecked", boolean, n.unchecked);
    with("not_work", text_set, n.not_work);
    with("moved_seen", boolean, n.moved_seen);
    with("first_seen_ms", [](const Json& v) { return nullable_of(v, number); }, n.first_seen_ms);
    with("relayed", [](const Json& v) { return map_of(v, number); }, n.relayed);
    with("last_call", [](const Json& v) { return nullable_of(v, last_call); }, n.last_call);
    if (!ok) return std::nullopt;
    return n;
}

Json nullable(const auto& value) {
    if (!value) return nullptr;
    return Json(*value);
}

}  // namespace

Notes read_notes(std::span<const std::uint8_t> file) {
    auto j = parse_unique(file);
    if (!j) return {};
    return notes_of(*j).value_or(Notes{});
}

std::string write_notes(const Notes& n) {
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // file; moving one changes the bytes written.
    Json j = Json::object();
    j["posted"] = n.posted;
    j["verdict"] = nullable(n.verdict);
    j["did_not_stand"] = n.did_not_stand;
    j["pending"] = n.pending;
    j["unchecked"] = n.unchecked;
    j["not_work"] = n.not_work;
    j["moved_seen"] = n.moved_seen;
    j["first_seen_ms"] = nullable(n.first_seen_ms);
    j["relayed"] = n.relayed;
    if (n.last_call) {
        Json call = Json::object();
        call["id"] = n.last_call->id;
        call["who"] = n.last_call->who;
        call["name"] = n.last_call->name;
        call["how"] = n.last_call->how;
        call["at"] = n.last_call->at;
        j["last_call"] = std::move(call);
    } else {
        j["last_call"] = nullptr;
    }
    // With the replace handler, a string that is not valid UTF-8 gets replacement characters
    // instead of making dump throw; such a string does not read back as it was.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velkarond::core::succession

/*
 * Turns the bytes of the small JSON files into Epochs, Arrivals and KeptYes values. Each reader
 * parses without exceptions, checks the shape through the shared helpers and builds its result
 * only from members of the right type. One wrong piece voids the whole file, so a caller gets
 * either a complete record or the default.
 */
#include "velkarond/store/side_files.hpp"

#include <nlohmann/json.hpp>

namespace velkarond::core {

namespace {

using Json = nlohmann::ordered_json;

// The last argument turns exceptions off, so broken or empty input comes back as a discarded value
// and becomes nullopt.
std::optional<Json> parse(std::span<const std::uint8_t> file) {
    Json j = Json::parse(file.begin(), file.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::set<std::string>> text_set(const Json& j) {
    if (!j.is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const Json& e : j) {
        // One element that is not text voids the set: ["a", 1] gives nullopt, not {"a"}.
        if (!e.is_string()) return std::nullopt;
        out.insert(e.get<std::string>());
    }
    return out;
}

std::optional<std::map<std::string, std::string>> text_map(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) return std::nullopt;
        out[k] = v.get<std::string>();
    }
    return out;
}

// A required member, or none when missing.
const Json* member(const Json& j, const char* name) {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

Epochs read_epochs(std::span<const std::uint8_t> file) {
    auto j = parse(file);
    if (!j || !j->is_object()) return {};
    Epochs out;
    for (const auto& [name, value] : j->items()) {
        // A single malformed epoch drops the epochs already read as well.
        if (!value.is_object()) return {};
        const Json* keys = member(value, "keys");
        const Json* frozen = member(value, "frozen");
        if (!keys || !frozen) return {};
        auto k = text_map(*keys);
        auto f = text_set(*frozen);
        if (!k || !f) return {};
        out[name] = Reached{std::move(*k), std::move(*f)};
    }
    return out;
}

Arrivals read_arrivals(std::span<const std::uint8_t> file) {
    auto j = parse(file);
    if (!j || !j->is_object()) return {};
    const Json* told = member(*j, "told");
    const Json* due = member(*j, "due");
    if (!told || !due) return {};
    auto t = text_set(*told);
    auto d = text_map(*due);
    if (!t || !d) return {};
    return Arrivals{std::move(*t), std::move(*d)};
}

// Returns nullopt for a bad file, so that no kept yes stays distinct from one whose lists are
// empty.
std::optional<KeptYes> read_kept_yes(std::span<const std::uint8_t> file) {
    auto j = parse(file);
    if (!j || !j->is_object()) return std::nullopt;
    const Json* list = member(*j, "list_set_by");
    if (!list || !list->is_array()) return std::nullopt;
    KeptYes out;
    for (const Json& e : *list) {
        if (!e.is_string()) return std::nullopt;
        out.list_set_by.push_back(e.get<std::string>());
    }
    // A missing or null "present" leaves the field unset, but one of the wrong type voids the
    // record.
    if (const Json* present = member(*j, "present"); present && !present->is_null()) {
        out.present = text_set(*present);
        if (!out.present) return std::nullopt;
    }
    return out;
}

}  // namespace velkarond::core

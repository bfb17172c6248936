#include "velkarond/store/notes.hpp"

#include <nlohmann/json.hpp>

namespace velkarond::core::succession {

namespace {

using Json = nlohmann::ordered_json;

// Thrown inside reading only, and caught there: a member of another shape.
struct Refused {};

// Parses, refusing a member named twice in one object.
std::optional<Json> parse_unique(std::span<const std::uint8_t> file) {
    std::vector<std::set<std::string>> seen;
    bool repeated = false;
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == Json::parse_event_t::key && !seen.empty()) {
            if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
    };
    Json j = Json::parse(file.begin(), file.end(), check, false);
    if (j.is_discarded() || repeated) return std::nullopt;
    return j;
}

std::string text(const Json& j) {
    if (!j.is_string()) throw Refused{};
    return j.get<std::string>();
}

std::uint64_t number(const Json& j) {
    if (!j.is_number_unsigned()) throw Refused{};
    return j.get<std::uint64_t>();
}

bool boolean(const Json& j) {
    if (!j.is_boolean()) throw Refused{};
    return j.get<bool>();
}

std::set<std::string> text_set(const Json& j) {
    if (!j.is_array()) throw Refused{};
    std::set<std::string> out;
    for (const Json& e : j) out.insert(text(e));
    return out;
}

template <class Value, class Read>
std::map<std::string, Value> map_of(const Json& j, Read read) {
    if (!j.is_object()) throw Refused{};
    std::map<std::string, Value> out;
    for (const auto& [k, v] : j.items()) out[k] = read(v);
    return out;
}

const Json& required(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) throw Refused{};
    return *it;
}

LastCall last_call(const Json& j) {
    if (!j.is_object()) throw Refused{};
    return LastCall{text(required(j, "id")), text(required(j, "who")), text(required(j, "name")),
                    text(required(j, "how")), number(required(j, "at"))};
}

Notes notes_of(const Json& j) {
    if (!j.is_object()) throw Refused{};
    Notes n;
    auto with = [&](const char* name, auto read) {
        if (auto it = j.find(name); it != j.end()) read(*it);
    };
    with("posted", [&](const Json& v) { n.posted = map_of<std::string>(v, text); });
    with("verdict", [&](const Json& v) {
        if (!v.is_null()) n.verdict = text(v);
    });
    with("did_not_stand", [&](const Json& v) { n.did_not_stand = text_set(v); });
    with("pending", [&](const Json& v) { n.pending = map_of<std::string>(v, text); });
    with("unchecked", [&](const Json& v) { n.unchecked = boolean(v); });
    with("not_work", [&](const Json& v) { n.not_work = text_set(v); });
    with("moved_seen", [&](const Json& v) { n.moved_seen = boolean(v); });
    with("first_seen_ms", [&](const Json& v) {
        if (!v.is_null()) n.first_seen_ms = number(v);
    });
    with("relayed", [&](const Json& v) { n.relayed = map_of<std::uint64_t>(v, number); });
    with("last_call", [&](const Json& v) {
        if (!v.is_null()) n.last_call = last_call(v);
    });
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
    try {
        return notes_of(*j);
    } catch (const Refused&) {
        return {};
    }
}

std::string write_notes(const Notes& n) {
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
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velkarond::core::succession

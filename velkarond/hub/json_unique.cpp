/*
 * Parses with a callback that keeps one set of names per open object, so that a name may recur in
 * different objects but not twice in one.
 */
#include "velkarond/hub/json_unique.hpp"

#include <set>
#include <string>
#include <vector>

namespace velkarond {

std::optional<nlohmann::ordered_json> parse_unique(std::span<const std::uint8_t> file) {
    using Json = nlohmann::ordered_json;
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
        // Every element is kept; a repeat is only noted and refused after the parse.
        return true;
    };
    // With exceptions off, bad JSON comes back as a discarded value.
    Json j = Json::parse(file.begin(), file.end(), check, false);
    if (j.is_discarded() || repeated) return std::nullopt;
    return j;
}

}  // namespace velkarond

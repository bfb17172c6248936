/*
 * Turns the `in_use` marks and `known` ids into JSON text and back, with 32-byte keys as hex.
 * Reading is lenient with single entries but strict about the outer shape.
 */
#include "velkarond/rendezvous/in_use_file.hpp"

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"

namespace velkarond::rendezvous {

std::optional<daemon::Key32> key_from_hex(std::string_view text) {
    return velkaron_encoding::text::unhex<32>(text);
}

InUseFile InUseFile::parse(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into an empty record.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    const auto in_use = json.find("in_use");
    const auto known = json.find("known");
    // Either member may be absent, but one of the wrong type empties the whole record, the other
    // member included.
    if ((in_use != json.end() && !in_use->is_object()) || (known != json.end() && !known->is_array())) return {};
    InUseFile file;
    if (known != json.end()) {
        for (const auto& id : *known) {
            if (!id.is_string()) continue;
            if (auto key = key_from_hex(id.get_ref<const std::string&>())) file.known.push_back(*key);
        }
    }
    if (in_use != json.end()) {
        for (const auto& [name, seconds] : in_use->items()) {
            // Negative, fractional and text values are skipped without losing the other marks.
            if (!seconds.is_number_unsigned()) continue;
            if (auto key = key_from_hex(name)) file.in_use.emplace_back(*key, seconds.get<std::uint64_t>());
        }
    }
    return file;
}

std::string InUseFile::write() const {
    // Built as text, keeping "in_use" before "known" as readers expect.
    nlohmann::json marks = nlohmann::json::object();
    // An id listed twice is written once, with its later value.
    for (const auto& [id, seconds] : in_use) marks[velkaron_encoding::text::hex(id)] = seconds;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : known) ids.push_back(velkaron_encoding::text::hex(id));
    return "{\"in_use\":" + marks.dump() + ",\"known\":" + ids.dump() + "}";
}

}  // namespace velkarond::rendezvous

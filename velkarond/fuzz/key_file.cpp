// The device.key reader over any bytes, checked against a general JSON
// reader: what it accepts must be JSON whose `signing` and `link` are the
// strings it gave back, and what that reader refuses it must refuse too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "velkarond/hub/key_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto ours = velkarond::keys::parse_key_file(bytes);
    nlohmann::json json;
    bool json_ok = true;
    try {
        json = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::out_of_range&) {
        // That reader refuses numbers beyond a double (1e999), which JSON
        // allows and ours skips: it cannot judge such a text.
        return 0;
    } catch (const nlohmann::json::exception&) {
        json_ok = false;
    }
    if (!ours) {
        return 0;
    }
    if (!json_ok || !json.is_object()) std::abort();
    const auto signing = json.find("signing");
    const auto link = json.find("link");
    if (signing == json.end() || link == json.end() || !signing->is_string() || !link->is_string()) {
        std::abort();
    }
    if (signing->get<std::string>() != ours->signing.view()) std::abort();
    if (link->get<std::string>() != ours->link.view()) std::abort();
    (void)velkarond::keys::decode_hex(ours->signing.view());
    (void)velkarond::keys::decode_hex(ours->link.view());
    return 0;
}

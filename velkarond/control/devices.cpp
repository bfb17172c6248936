/*
 * Joins what the identity log, the account space, the sessions and the address book know about the
 * person's devices into one list, and finds or renames a device. The identity's keys decide which
 * devices exist; names come from the account and fall back to a short form of the key. Renaming
 * first resolves the reference through find_device, then writes to the account space, while this
 * device's configured name is kept separately in the config file and the running settings. The
 * core is held only while data is copied out of it, and is released before sessions are asked or
 * anything is pushed.
 */
#include "velkarond/control/devices.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::control {

namespace table = velkaron_interface::table;
namespace account = velkaron_space::account;
using velkaron_interface::Ref;

namespace {

Key32 key_of(std::span<const std::uint8_t> bytes) {
    // Input longer than 32 bytes is cut and shorter input is filled up with zeros: 20 bytes give a
    // key that ends in 12 zeros.
    Key32 k{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), k.begin());
    return k;
}

std::string power_text(std::uint8_t power) {
    switch (power) {
        case 1:
            return "device";
        case 2:
            return "admin";
        default:
            return "root";
    }
}

std::string in_quotes(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

// Below 32, or 127 to 159 (as code points: the C1 controls are two bytes).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 32 || c == 127) return true;
        // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F, so C2 85 is refused while C2
        // A0, a no-break space, passes. Looking at the pair keeps letters such as C3 89, whose
        // second byte lies in the same range, from being refused.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<std::uint8_t>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// A device of the state with what the list needs of it.
struct StateDevice {
    Key32 key{};
    std::uint8_t power = 0;
    std::optional<Key32> link;  // the X25519 part that keys sessions
};

}  // namespace

// Letters outside ASCII stay as they are, so names that differ just in the case of an accented
// letter count as different in find_device and rename_device.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Ref ref_of(const velkaron_interface::typed::Reference& given) {
    if (auto* b = std::get_if<velkaron_interface::typed::Bytes>(&given.v)) return Ref::Id{*b};
    return Ref::Name{std::get<std::string>(given.v)};
}

std::vector<table::Device> device_list(daemon::Daemon& hub) {
    std::vector<StateDevice> devices;
    std::map<Key32, std::string> names;
    {
        // Keys and names are copied in one hold, so they fit together; the slower questions to
        // sessions and the address book come after the release.
        auto core = hub.core();
        if (!core->identity) return {};
        for (const auto& [key, info] : core->identity->log.state()->keys) {
            StateDevice d{key_of(key), info.power, std::nullopt};
            if (info.link) d.link = key_of(info.link->x25519());
            devices.push_back(d);
        }
        names = core->device_names();
    }
    const Key32 me = key_of(hub.keys->device.signing.public_key());
    std::map<std::string, std::vector<std::string>> remembered;
    // Copied whole, so the book's lock lasts no longer than this statement.
    if (hub.book) remembered = hub.book->lock()->addrs;
    // The names of the own devices by the link key their sessions use.
    std::map<Key32, std::string> by_link;
    const auto name_of = [&](const Key32& key) {
        auto it = names.find(key);
        return it != names.end() ? it->second : account::short_key(key);
    };
    // Filled for all devices before any row is built, because a device may be reached through one
    // that comes later in the list.
    for (const auto& d : devices)
        if (d.link) by_link.emplace(*d.link, name_of(d.key));

    std::vector<table::Device> out;
    out.reserve(devices.size());
    for (const auto& d : devices) {
        table::Device row;
        row.key = velkaron_interface::short_id(d.key);
        row.this_ = d.key == me;
        row.power = power_text(d.power);
        row.name = name_of(d.key);
        row.online = row.this_;
        bool direct = false;
        // Sessions are known by the link key, not the signing key, so a device without one shows
        // no session details and is online only if it is this one.
        if (d.link && hub.sessions) {
            row.online = row.this_ || hub.sessions->is_online(*d.link);
            row.carrier = hub.sessions->session_carrier(*d.link);
            if (auto through = hub.sessions->relayed_through(*d.link)) {
                // A relaying peer that is not among the own devices leaves this field empty.
                if (auto it = by_link.find(*through); it != by_link.end()) row.through = it->second;
            }
            direct = hub.sessions->is_direct(*d.link);
        }
        // A device with no session has no carrier, which also differs from "relay", so an offline
        // device can still show a remembered address.
        if (!row.this_ && row.carrier != "relay") {
            if (direct) {
                // direct is true only if the block above ran, so the link is known to be present
                // here.
                if (auto addr = hub.sessions->session_addr(*d.link)) row.addr = socket_addr_text(*addr);
            }
            // The live address of a direct session wins; otherwise the first remembered one is
            // shown.
            if (!row.addr) {
                auto it = remembered.find(velkaron_interface::hex(d.key));
                if (it != remembered.end() && !it->second.empty()) row.addr = it->second.front();
            }
        }
        if (hub.sessions) {
            auto [dials, wait] = hub.sessions->dialled(d.key);
            row.dials = dials;
            // Whole seconds, rounded down: a wait of 1900 milliseconds shows as 1.
            if (wait) row.redial_s = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
        } else {
            row.dials = 0;
        }
        row.unreadable = hub.unreadables.of(d.key, row.name);
        out.push_back(std::move(row));
    }
    // Names compare byte by byte, so "Zed" comes before "alpha"; devices with equal names keep the
    // order the identity gave them.
    std::stable_sort(out.begin(), out.end(), [](const table::Device& a, const table::Device& b) {
        if (a.this_ != b.this_) return a.this_;
        return a.name < b.name;
    });
    return out;
}

std::expected<FoundDevice, Failure> find_device(daemon::Daemon& hub, const Ref& ref) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Failure("this device does not belong to anyone"));
    const auto names = core->device_names();
    const auto* name_ref = std::get_if<Ref::Name>(&ref.form());
    const std::string wanted = name_ref ? ascii_lower(trim(name_ref->text)) : std::string();
    std::vector<FoundDevice> matches;
    for (const auto& [key, info] : core->identity->log.state()->keys) {
        const Key32 k = key_of(key);
        auto named = names.find(k);
        bool match = false;
        if (!name_ref) {
            match = ref.is_id(k);
        } else {
            // The check for an empty name matters because every hex string starts with an empty
            // one, so each device would match. A name match does not outrank a key match: if "ab"
            // is one device's name and the start of another's key, both are collected and the
            // request is refused as ambiguous.
            match = (named != names.end() && ascii_lower(named->second) == wanted) ||
                    (!wanted.empty() && velkaron_interface::hex(k).starts_with(wanted));
        }
        if (match) matches.push_back({k, named != names.end() ? named->second : account::short_key(k)});
    }
    if (matches.size() == 1) return std::move(matches.front());
    if (matches.empty())
        return std::unexpected(Failure("no device called " + in_quotes(ref.text()) + "; see `velkaron devices`"));
    return std::unexpected(Failure("several devices match " + in_quotes(ref.text()) +
                                   "; use the key shown by `velkaron devices`"));
}

std::expected<Renamed, Failure> rename_device(daemon::Daemon& hub, const Ref& ref, std::string_view name) {
    const std::string given(trim(name));
    if (given.empty()) return std::unexpected(Failure("a name cannot be empty"));
    if (has_control(given)) return std::unexpected(Failure("a device's name is one line"));
    // find_device takes the core itself, so it is called before the block below takes it.
    auto found = find_device(hub, ref);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<velkaron_space::entry::NodeId> records;
    Key32 account_id{};
    {
        auto core = hub.core();
        const auto id = core->account_id();
        const core::Holder* holder = core->account();
        if (!id || !holder || !holder->space)
            return std::unexpected(Failure("the account space is not here yet"));
        account_id = *id;
        const std::string lowered = ascii_lower(given);
        for (const auto& record : account::devices(holder->space->state())) {
            // The device's own records are left out of the clash check, so "laptop" can become
            // "Laptop". There may be several records for one key, and all of them get the new
            // name.
            if (record.key == found->key) {
                records.push_back(record.node);
            } else if (ascii_lower(record.name) == lowered) {
                return std::unexpected(Failure("another of your devices is called " + in_quotes(given)));
            }
        }
    }
    if (records.empty())
        return std::unexpected(
            Failure("that device is not named in your account yet; try again once it has synced"));
    std::vector<core::SpaceOp> ops;
    for (const auto& node : records)
        ops.push_back(core::SpaceOp::set(node, 2, velkaron_encoding::value::Value(std::string_view(given))));
    // All records change in one write, made after the core has been released.
    if (auto written = hub.write_and_push(account_id, std::move(ops)); !written)
        return std::unexpected(Failure::of(written.error()));
    return Renamed{given, velkaron_interface::short_id(found->key)};
}

std::expected<std::optional<std::string>, Failure> device_name_given(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim(*text);
    if (trimmed.empty()) return std::nullopt;
    // The search runs on the trimmed text: "laptop" followed by a line feed is accepted, while a
    // line feed between two words is refused.
    if (trimmed.find('\n') != std::string_view::npos)
        return std::unexpected(Failure("a device's name is one line"));
    return std::string(trimmed);
}

std::expected<void, Failure> rename_this_device(daemon::Daemon& hub, std::string_view name) {
    // The settings are read from disk again and only the name is replaced, so the other values in
    // the file are kept rather than overwritten from the running settings.
    auto loaded = config::Config::load(hub.paths.config());
    if (!loaded) return std::unexpected(Failure::of(loaded.error()));
    loaded->name = std::string(name);
    loaded->this_run = hub.config()->this_run;
    if (auto saved = loaded->save(hub.paths.config()); !saved) return std::unexpected(Failure::of(saved.error()));
    // Reached only after a successful save, so a failed one leaves the running name as it was.
    hub.config()->name = std::string(name);
    return {};
}

}  // namespace velkarond::control

#pragma once
// What a person does with their devices, through the control sockets only:
// first setup, adding a device by code, renaming, and the views a test
// compares: the device lists and the heads of everything each device holds.

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/text.hpp"
#include "interface/reference.hpp"
#include "velkarond/tests/devices/device.hpp"

namespace testbed {

using velkaron_interface::typed::Reference;

inline constexpr auto DEADLINE = 60s;

// This device's short key as the daemon on that socket lists it; empty
// when it does not answer.
inline std::string own_key_at(const fs::path& socket) {
    auto listed = ask_at<table::DevicesReply>(socket, table::DevicesArgs{});
    if (listed) {
        for (const auto& e : listed->devices) {
            if (e.this_) return velkaron_interface::hex(e.key);
        }
    }
    return {};
}

// First setup on a fresh device by its control socket, naming its person
// and the device; empty, or the refusal. The recovery words it showed go
// to `words`, one space between each, when asked for.
inline std::string set_up_at(const fs::path& socket, const std::string& person, const std::string& device,
                             std::string* words = nullptr) {
    auto begun = ask_at<table::SetupBeginReply>(socket, table::SetupBeginArgs{});
    if (!begun) return "setup-begin: " + begun.error().text;
    if (words != nullptr) {
        words->clear();
        for (const auto& w : begun->words) *words += (words->empty() ? "" : " ") + std::string(w.view());
    }
    table::SetupFinishArgs args;
    args.answers.emplace();
    for (const auto at : begun->ask) args.answers->emplace_back(std::string(begun->words.at(at).view()));
    args.name = person;
    args.device = device;
    auto done = ask_at<table::SetupFinishReply>(socket, args);
    if (!done) return "setup-finish: " + done.error().text;
    return {};
}
inline std::string set_up(const Device& d, const std::string& person, std::string* words = nullptr) {
    return set_up_at(d.socket(), person, d.name(), words);
}

// How the typing device finds the one showing the code.
enum class Find { ByMulticastDns, ByAddress };

// Adds `added` to the person of `adding` by code: the code shown on the
// new device, typed on the other, with the first address it shows or none
// (found by multicast DNS). The name the new device got, or why not.
inline Reply<std::string> pair(const Device& adding, const Device& added, Find find = Find::ByMulticastDns) {
    auto shown = added.ask<table::PairShowReply>(table::PairShowArgs{});
    if (!shown) return std::unexpected(shown.error());
    table::PairTypeArgs typed;
    typed.code = shown->code;
    if (find == Find::ByAddress) {
        if (shown->addrs.empty()) return std::unexpected(NoReply{0, "the new device shows no address"});
        typed.at = shown->addrs.front();
    }
    auto named = adding.ask<table::PairTypeReply>(typed);
    if (!named) return std::unexpected(named.error());
    return named->name;
}

// A device as the lists show it.
struct Listed {
    std::string key;
    std::string name;
    auto operator<=>(const Listed&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Listed& l) { return o << l.key << "=" << l.name; }

// The device list, sorted; empty when it cannot be had.
inline std::vector<Listed> devices(const Device& d) {
    std::vector<Listed> out;
    auto listed = d.ask<table::DevicesReply>(table::DevicesArgs{});
    if (!listed) return out;
    for (const auto& e : listed->devices) out.push_back({velkaron_interface::hex(e.key), e.name});
    std::ranges::sort(out);
    return out;
}

// The name `d` shows for the device with `key`; empty when it shows none.
inline std::string name_on(const Device& d, const std::string& key) {
    for (const auto& l : devices(d)) {
        if (l.key == key) return l.name;
    }
    return {};
}

// `n` bytes drawn from `seed`: file contents no compression shrinks.
inline std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Whether `d` shows the device with `key` online.
inline bool online(const Device& d, const std::string& key) {
    auto listed = d.ask<table::DevicesReply>(table::DevicesArgs{});
    if (!listed) return false;
    for (const auto& e : listed->devices) {
        if (velkaron_interface::hex(e.key) == key) return e.online;
    }
    return false;
}

// Asks `d` to mount its files at `point` and waits until its status shows
// the mount; empty, or what failed.
inline std::string mount_files_at(const Device& d, const fs::path& point) {
    table::MountArgs args;
    args.path = point.string();
    auto mounted = d.ask<table::PathReply>(args);
    if (!mounted) return d.name() + ": " + mounted.error().text;
    const bool shown = wait_for(
        [&] {
            auto s = d.ask<table::StatusReply>(table::StatusArgs{});
            return s && s->mounted == point.string();
        },
        DEADLINE, 50ms);
    return shown ? std::string() : d.name() + " shows no mount at " + point.string();
}

// This device's own short key.
inline std::string own_key(const Device& d) { return own_key_at(d.socket()); }

// Whether every device shows the same list, of `count` devices.
inline bool lists_agree(const std::vector<const Device*>& all, std::size_t count) {
    const auto first = devices(*all.front());
    if (first.size() != count) return false;
    return std::ranges::all_of(all, [&](const Device* d) { return devices(*d) == first; });
}

// Renames a device (by its short key) on `d`; empty, or the refusal.
inline Reply<table::DeviceRenameReply> rename(const Device& d, const std::string& key, const std::string& name) {
    table::DeviceRenameArgs args;
    args.device = Reference::text(key);
    args.name = name;
    return d.ask<table::DeviceRenameReply>(args);
}

// The heads of the identity log and of every space a device holds, by id:
// what two devices that agree show alike. Inspection is turned on once a
// run of the daemon.
class Heads {
  public:
    using View = std::map<std::string, std::vector<std::string>>;

    explicit Heads(const Device& d) : device_(d) {}

    // Empty when the views cannot be had (the daemon is down, say).
    View of() {
        if (!token_ && !grant()) return {};
        table::InspectArgs overview;
        overview.token = *token_;
        auto shown = device_.ask<table::InspectReply>(overview);
        if (!shown && shown.error().answered()) {
            // A restarted daemon: a new grant.
            if (!grant()) return {};
            overview.token = *token_;
            shown = device_.ask<table::InspectReply>(overview);
        }
        if (!shown) return {};
        View out;
        if (shown->identity) out["identity"] = sorted(shown->identity->heads);
        for (const auto& s : shown->spaces) {
            table::InspectSpaceArgs one;
            one.token = *token_;
            one.space = Reference::id(velkaron_interface::typed::Bytes(s.id.begin(), s.id.end()));
            auto space = device_.ask<table::InspectSpaceReply>(one);
            if (!space) return {};
            out[velkaron_interface::hex(s.id)] = space->heads ? sorted(*space->heads) : std::vector<std::string>{};
        }
        return out;
    }
    const std::optional<velkaron_interface::typed::SecretReference>& token() const { return token_; }
    bool grant() {
        auto on = device_.ask<table::InspectOnReply>(table::InspectOnArgs{});
        if (!on) return false;
        token_ = velkaron_interface::typed::SecretReference::text(velkaron_encoding::text::hex(on->token.bytes()));
        return true;
    }

  private:
    template <class L>
    static std::vector<std::string> sorted(const L& list) {
        std::vector<std::string> out;
        for (const auto& h : list) out.push_back(velkaron_interface::hex(h));
        std::ranges::sort(out);
        return out;
    }
    const Device& device_;
    std::optional<velkaron_interface::typed::SecretReference> token_;
};

// Whether the devices hold the same spaces at the same heads; the views
// compared, for the failure's message.
inline bool heads_agree(std::vector<Heads>& all, std::string* shown = nullptr) {
    std::vector<Heads::View> views;
    for (auto& h : all) views.push_back(h.of());
    const bool same = !views.front().empty() &&
                      std::ranges::all_of(views, [&](const Heads::View& v) { return v == views.front(); });
    if (shown != nullptr) {
        shown->clear();
        for (std::size_t i = 0; i < views.size(); ++i) {
            *shown += "device " + std::to_string(i) + ":";
            for (const auto& [id, heads] : views[i]) {
                *shown += " " + id.substr(0, 12) + "[";
                for (const auto& h : heads) *shown += h.substr(0, 8) + " ";
                *shown += "]";
            }
            *shown += "\n";
        }
    }
    return same;
}

// How many entries a device holds of its spaces, all told.
inline std::uint64_t entries_held(const Device& d) {
    auto s = d.ask<table::StatusReply>(table::StatusArgs{});
    if (!s) return 0;
    std::uint64_t n = 0;
    for (const auto& space : s->spaces) n += space.entries;
    return n;
}

}  // namespace testbed

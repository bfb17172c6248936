#pragma once
// The settings of an instance: the [daemon] table of config.toml, and the
// fields that live for one run only and never reach the file.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkarond/files/keep.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::config {

namespace fs = std::filesystem;

// What holds for this run only; never read from or written to the file.
struct ThisRun {
    std::optional<std::uint16_t> mdns_port;   // replaces the mdns_port setting
    std::optional<std::uint16_t> moved_from;  // the configured port, when another was bound
    bool no_mount = false;
    bool no_discovery = false;
    bool tcp_only = false;      // no UDP carrier this run
    bool listen_fixed = false;  // the listen address was given for this run
    bool helper = false;        // this instance is the recovery helper
    bool persona = false;       // this instance is a guardian persona
    // The host endpoints of this device that still name the port it moved
    // from, as "host:port" texts.
    std::vector<std::string> left_behind;

    friend bool operator==(const ThisRun&, const ThisRun&) = default;
};

struct Config {
    // Stored in [daemon], in the order in which they are written.
    std::string name;
    std::string listen = "0.0.0.0:7171";
    bool tcp_only = false;
    std::optional<fs::path> mount;  // the empty string in the file: none
    std::string retention = "full";
    std::uint64_t on_demand_budget = 2'147'483'648;
    std::string keep_old = "30 days";
    std::map<std::string, std::string> keep_old_spaces;  // space id in hex -> keep rule
    std::vector<std::string> peers;
    std::vector<std::string> pins;
    bool discovery = true;
    bool port_mapping = true;
    std::uint16_t mdns_port = 5353;
    bool host = false;
    std::string bluetooth = "off";

    // Run-only.
    ThisRun this_run;

    // The defaults: the device's default name and a mount in the home
    // directory.
    static Config defaults(const Env& env = Env::system());

    // A missing file gives the defaults; keys missing from [daemon] take
    // theirs and unknown keys are ignored.
    static std::expected<Config, Error> load(const fs::path& path,
                                             const Env& env = Env::system());
    // Rewrites the [daemon] table and keeps every other byte of the file.
    std::expected<void, Error> save(const fs::path& path) const;

    // The mount, unless there is none or this run mounts nothing.
    std::optional<fs::path> mount_here() const;
    // The space's own entry of keep_old_spaces when it reads, else keep_old
    // when it reads, else 30 days.
    cleanup::Keep keep_for(std::span<const std::uint8_t, 32> space) const;

    // Whether the stored fields are equal (the run-only ones are not looked at).
    bool same_stored(const Config& other) const;
};

// The new text of a settings file `text` (shown as `path` in messages) with
// the [daemon] table of `config` in place of whatever `daemon` held before.
// Refuses a text that is not TOML, a value TOML cannot hold, and any result
// that would not load back to the same settings or would change another item.
std::expected<std::string, Error> saved_text(std::string_view text, const Config& config,
                                             const fs::path& path);

// /etc/hostname, else COMPUTERNAME, else "this device" (trimmed, not empty).
std::string default_name(const Env& env = Env::system());
// The full name of the login (USER, USERNAME or LOGNAME) in /etc/passwd,
// else the login, else default_name.
std::string default_person(const Env& env = Env::system());

}  // namespace velkarond::config

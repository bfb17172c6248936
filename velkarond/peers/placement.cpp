#include "velkarond/peers/placement.hpp"

#include "encoding/codec.hpp"
#include "encoding/text.hpp"
#include "encoding/text_unicode.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::daemon {

namespace {

namespace account = velkaron_space::account;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOp;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;

std::string in_quotes(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

// Reads config.toml, sets its name and writes it back, then sets the live
// name, all under the settings lock that every save of the settings holds,
// so no save lands between the read and the write and neither tears the
// other's temporary file.
std::expected<void, Error> rename_in_settings(Daemon& hub, const std::string& name) {
    auto live = hub.config();
    auto stored = config::Config::load(hub.paths.config());
    if (!stored) return std::unexpected(stored.error());
    stored->name = name;
    if (auto saved = stored->save(hub.paths.config()); !saved) return saved;
    live->name = name;
    return {};
}

// What the account space says of this device, read under the core lock.
struct Seen {
    setup::Key32 account{};
    setup::Key32 files{};
    bool has_node = false;
    std::string recorded;  // this device's node's name
    std::vector<std::string> others;
    std::optional<NodeId> record;  // the files space's record
    std::vector<account::PlacementRecord> placements;  // this device's, under it

    friend bool operator==(const Seen&, const Seen&) = default;
};

std::optional<Seen> look_in(const core::Core& c, const setup::Key32& me) {
    const auto account_id = c.account_id();
    const auto files_id = c.files_id();
    if (!account_id || !files_id) return std::nullopt;
    const core::Holder* holder = c.account();
    if (!holder || !holder->space) std::abort();  // an account id always names a held space
    const auto& state = holder->space->state();
    Seen seen;
    seen.account = *account_id;
    seen.files = *files_id;
    for (auto& device : account::devices(state)) {
        if (device.key == me && !seen.has_node) {
            seen.has_node = true;
            seen.recorded = std::move(device.name);
        } else if (device.key != me) {
            seen.others.push_back(std::move(device.name));
        }
    }
    for (auto& record : account::spaces(state)) {
        if (record.space != *files_id) continue;
        seen.record = record.node;
        for (auto& placement : record.placements) {
            if (placement.device == me) seen.placements.push_back(std::move(placement));
        }
        break;
    }
    return seen;
}

std::optional<Seen> look(Daemon& hub, const setup::Key32& me) { return look_in(*hub.core(), me); }

setup::Retention recorded_retention(const account::PlacementRecord& placement) {
    const auto mode = static_cast<std::uint8_t>(placement.mode.how);
    if (placement.mode.how == account::Mode::How::days) return {mode, placement.mode.days};
    return {mode, std::nullopt};
}

}  // namespace

std::string unique_name(std::string_view wanted, std::span<const std::string> taken) {
    std::vector<std::string> lowered;
    lowered.reserve(taken.size());
    for (const std::string& name : taken) lowered.push_back(lower(name));
    const auto free = [&](const std::string& name) {
        return std::ranges::find(lowered, lower(name)) == lowered.end();
    };
    std::string name(wanted);
    if (free(name)) return name;
    for (std::uint64_t n = 2;; ++n) {
        name = std::string(wanted) + " " + std::to_string(n);
        if (free(name)) return name;
    }
}

std::string device_name(Daemon& hub, const setup::Key32& device) {
    {
        const auto names = hub.core()->device_names();
        if (auto it = names.find(device); it != names.end() && !it->second.empty()) return it->second;
    }
    return account::short_key(device);
}

std::expected<void, Error> ensure_placement(Daemon& hub) {
    auto pass = lock(hub.placement_mutex);
    const setup::Key32 me = hub.keys->device.signing.public_key();
    // Each write is planned on what one look at the account saw, and made
    // only while the account still shows the same: another writer of this
    // device's records (turning light holding on or off) may come between,
    // and a plan made before it would add a second record or placement.
    for (int attempt = 0;; ++attempt) {
        auto seen = look(hub, me);
        if (!seen) return {};

        if (seen->has_node && !seen->recorded.empty() && seen->recorded != hub.config()->name) {
            log().info("this device is called {} now", in_quotes(seen->recorded));
            if (auto renamed = rename_in_settings(hub, seen->recorded); !renamed) return renamed;
        }

        config::Config settings = *hub.config();
        std::vector<SpaceOp> ops;
        bool record_only = false;
        if (!seen->record) {
            // The files space's record first, in an entry of its own; the
            // next look places the device under it.
            ops.push_back(account::create_space(seen->files, "Velkaron"));
            record_only = true;
        } else {
            if (!seen->has_node) {
                const std::string name = unique_name(settings.name, seen->others);
                if (name != settings.name) {
                    log().info("another of your devices is called {}: this one is {}", in_quotes(settings.name),
                               in_quotes(name));
                    if (auto renamed = rename_in_settings(hub, name); !renamed) return renamed;
                    settings.name = name;
                }
                ops.push_back(account::create_device(me, name, false, false));
            }
            if (seen->placements.empty()) {
                ops.push_back(setup::placement_op(*seen->record, seen->files, me, settings));
            } else {
                const setup::Retention wanted = setup::retention_of(settings, seen->files);
                for (const auto& placement : seen->placements) {
                    const setup::Retention held = recorded_retention(placement);
                    if (held == wanted) continue;
                    log().info("recording this device's retention ({}, old versions kept {}) in the account space",
                               settings.retention, settings.keep_old);
                    if (wanted.days && wanted.days != held.days) {
                        ops.push_back(SpaceOp::set(
                            placement.node, 5, Value(Int::from_unsigned(std::min<std::uint64_t>(*wanted.days, Int::MAX)))));
                    }
                    if (wanted.mode != held.mode) {
                        ops.push_back(SpaceOp::set(placement.node, 2, Value(Int::from_unsigned(wanted.mode))));
                    }
                }
            }
        }
        if (ops.empty()) return {};

        const auto still = [&](const core::Core& c) {
            auto now = look_in(c, me);
            return now && *now == *seen;
        };
        WriteIf written = hub.write_and_push_if(seen->account, std::move(ops), still);
        if (written.outcome == WriteIf::Outcome::Failed) return std::unexpected(std::move(*written.error));
        if (written.outcome == WriteIf::Outcome::Written && written.ids.empty()) {
            return std::unexpected(Error("the files space's record was not written"));
        }
        if (written.outcome == WriteIf::Outcome::Written && !record_only) return {};
        if (attempt == 16) return std::unexpected(Error("the account space kept changing. Nothing was changed."));
    }
}

}  // namespace velkarond::daemon

// Loading the core from the data directory. Listings are taken in name
// order, so that every load of one directory reads it the same way.

#include <algorithm>

#include "encoding/text.hpp"
#include "identity/log_state.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/identity_records.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;
namespace fs = std::filesystem;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;

namespace {

// Where a log under `others` that does not read is moved; it is fetched again.
constexpr std::string_view damaged_suffix = ".damaged";

std::vector<fops::DirEntry> sorted_listing(fops::FileOps& ops, const fs::path& dir) {
    auto listed = ops.list(dir);
    if (!listed) return {};
    std::ranges::sort(*listed, {}, &fops::DirEntry::name);
    return std::move(*listed);
}

// 64 hex digits of either case.
std::optional<Id> id_named(std::string_view name) {
    if (name.size() != 64) return std::nullopt;
    return hex32(name);
}

// Brings an entry named by an id in another case to its lower-case name;
// false (with a warning) when that name is taken or the rename fails.
bool lower_case_name(fops::FileOps& ops, const fs::path& dir, const std::string& name, const Id& id,
                     std::string_view what) {
    const std::string lower = velkaron_encoding::text::hex(id);
    if (name == lower) return true;
    if (ops.stat(dir / lower, false)) {
        core_log().warn("{} {} is passed over: {} is there already", what, (dir / name).string(), lower);
        return false;
    }
    if (auto renamed = ops.rename(dir / name, dir / lower); !renamed) {
        core_log().warn("{} {} is passed over: cannot rename it to {}: {}", what, (dir / name).string(), lower,
                        renamed.error().message());
        return false;
    }
    return true;
}

struct OtherFile {
    std::optional<OtherLog> log;
    bool damaged = false;
};

// One file under `others` as a log: none for a file without genesis entry.
Result<OtherFile> read_other(fops::FileOps& ops, const fs::path& path, const Id& named) {
    auto opened = applog::AppendLog::open(path, ops);
    if (!opened) return std::unexpected(opened.error());
    auto decoded = decode_records(opened->records);
    if (!decoded) {
        core_log().warn("the identity log {} holds a record that does not read ({}); it is moved aside",
                        path.string(), decoded.error().message());
        return OtherFile{std::nullopt, true};
    }
    auto& entries = decoded->entries;
    auto genesis = std::ranges::find_if(entries, [&](const IdentityEntry& e) { return e.is_genesis() && e.id() == named; });
    if (genesis == entries.end()) genesis = std::ranges::find_if(entries, [](const IdentityEntry& e) { return e.is_genesis(); });
    if (genesis == entries.end()) return OtherFile{};
    const auto at = static_cast<std::size_t>(genesis - entries.begin());
    auto log = start_log(std::move(entries), at);
    if (!log) return std::unexpected(Error(path.string() + ": " + log.error().message()));
    return OtherFile{OtherLog{std::move(*log), std::move(opened->log), std::move(decoded->locs), std::move(decoded->ids)},
                     false};
}

}  // namespace

Result<Core> Core::load(const paths::Paths& paths, std::shared_ptr<const keys::Keys> keys, FileOps& ops) {
    if (auto checked = format::check(paths.data_dir, ops); !checked) return std::unexpected(checked.error());
    Core core;
    core.paths = paths;
    core.keys = std::move(keys);
    core.ops = &ops;

    // Only a missing log means no identity; an empty one is what a crash
    // while installing can leave, and means the same.
    if (auto meta = ops.stat(paths.identity_log(), true); !meta) {
        if (meta.error() == std::errc::no_such_file_or_directory) return core;
        return std::unexpected(Error::io(paths.identity_log().string(), meta.error()));
    }
    auto opened = applog::AppendLog::open(paths.identity_log(), ops);
    if (!opened) return std::unexpected(opened.error());
    if (opened->records.empty()) return core;
    auto built = build_identity(std::move(*opened), core.keys->device);
    if (!built) return std::unexpected(built.error());
    core.identity.emplace(std::move(*built));

    const fs::path others = paths.others();
    for (const fops::DirEntry& item : sorted_listing(ops, others)) {
        auto named = id_named(item.name);
        if (!named) continue;
        const fs::path path = others / item.name;
        auto read = read_other(ops, path, *named);
        if (!read) return std::unexpected(read.error());
        if (read->damaged) {
            const fs::path aside = others / (item.name + std::string(damaged_suffix));
            if (auto moved = ops.rename(path, aside); !moved) {
                core_log().warn("cannot move {} aside: {}", path.string(), moved.error().message());
            }
            continue;
        }
        if (!read->log) continue;
        const Id id = read->log->log.id();
        // A log is kept only in the file its id names, so that what comes
        // later for that person is appended to the same file.
        if (id != *named || item.name != velkaron_encoding::text::hex(id)) {
            const std::string wanted = velkaron_encoding::text::hex(id);
            read->log.reset();
            if (!lower_case_name(ops, others, item.name, id, "the identity log")) continue;
            auto again = read_other(ops, others / wanted, id);
            if (!again) return std::unexpected(again.error());
            if (!again->log) continue;
            read = std::move(again);
        }
        core.others.insert_or_assign(id, std::move(*read->log));
    }
    core.read_logs();

    const fs::path spaces = paths.spaces();
    for (const fops::DirEntry& item : sorted_listing(ops, spaces)) {
        if (item.name.ends_with(forgotten_suffix)) {
            if (auto gone = fops::remove_all(ops, spaces / item.name); !gone) {
                core_log().warn("cannot remove {}: {}", (spaces / item.name).string(), gone.error().message());
            }
            continue;
        }
        auto id = id_named(item.name);
        if (!id) continue;
        if (!lower_case_name(ops, spaces, item.name, *id, "the space folder")) continue;
        if (auto held = core.open_space(*id, Space::Folding::AsTaken); !held) return std::unexpected(held.error());
    }
    core.read_logs();
    core.judge_all();
    return core;
}

void Core::read_logs() {
    states.clear();
    if (!identity) return;
    std::vector<const IdentityLog*> logs{&identity->log};
    for (const auto& [id, other] : others) logs.push_back(&other.log);
    for (auto& state : velkaron_identity::log::evaluate_together(logs)) {
        states.push_back(std::make_shared<const velkaron_identity::log::IdentityState>(std::move(state)));
    }
}

}  // namespace velkarond::core

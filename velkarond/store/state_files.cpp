/*
 * Turns a holder's records into JSON text and writes them to its files, and changes those records
 * for the core. The Core methods here change memory first, raise the holder's change count and
 * then write, so a failed write costs only the file. Both told_of_all and keep_yes take the hex
 * ids of the valid adding entries from the open space and pass the new record on to the method
 * that stores it.
 */
#include "velkarond/store/state_files.hpp"

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"

#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/private_write.hpp"

namespace velkarond::core {

namespace {

using Json = nlohmann::ordered_json;
namespace fops = velkaron_platform::file_ops;

// Without the replace handler dump throws on text that is not valid UTF-8; with it the bad bytes
// become replacement characters.
std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json reached_json(const Reached& r) {
    Json j = Json::object();
    j["keys"] = r.keys;
    j["frozen"] = r.frozen;
    return j;
}

void write_file(fops::FileOps& ops, const Holder& holder, const std::filesystem::path& path,
                const std::string& text, const char* what) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The failure ends in the log, so callers of the write functions never learn of it.
    if (auto written = write_private(ops, path, bytes); !written) {
        logger("velkarond::core").warn("space {}{}{}", short_(holder.id), what, written.error().message());
    }
}

// The adding entries of the space's valid additions, as hex.
std::set<std::string> adding_entries(const Space& space) {
    std::set<std::string> out;
    for (const auto& [added, entry] : space.judge().valid_adds()) {
        (void)added;
        out.insert(velkaron_encoding::text::hex(entry));
    }
    return out;
}

}  // namespace

std::string arrivals_json(const Arrivals& arrivals) {
    Json j = Json::object();
    j["told"] = arrivals.told;
    j["due"] = arrivals.due;
    return dumped(j);
}

std::string kept_yes_json(const KeptYes& kept) {
    Json j = Json::object();
    j["list_set_by"] = kept.list_set_by;
    if (kept.present) {
        j["present"] = *kept.present;
    } else {
        // Null keeps an unset set apart from an empty one, which is written as [] and read back as
        // present.
        j["present"] = nullptr;
    }
    return dumped(j);
}

std::string epochs_json(const Epochs& epochs) {
    Json j = Json::object();
    for (const auto& [epoch, reached] : epochs) j[epoch] = reached_json(reached);
    return dumped(j);
}

void write_arrivals(fops::FileOps& ops, const Holder& holder) {
    write_file(ops, holder, holder.arrivals_path, arrivals_json(holder.arrivals), ": keeping who was told of: ");
}

void write_kept_yes(fops::FileOps& ops, const Holder& holder) {
    // With no record nothing is written; taking the old file away is left to set_kept_yes.
    if (!holder.kept_yes) return;
    write_file(ops, holder, holder.kept_yes_path, kept_yes_json(*holder.kept_yes), ": keeping a yes for later: ");
}

void write_epochs(fops::FileOps& ops, const Holder& holder) {
    write_file(ops, holder, holder.epochs_path, epochs_json(holder.epochs), ": keeping its epochs: ");
}

void Core::keep_arrivals(const Id& space_id, Arrivals arrivals) {
    auto it = holders.find(space_id);
    if (it == holders.end()) return;
    it->second.arrivals = std::move(arrivals);
    it->second.changes += 1;
    write_arrivals(*ops, it->second);
}

// Marks every valid addition as told and clears what was due. Told {a}, valid additions {a, b} and
// any due entries become told {a, b} with nothing due. Ids told earlier stay, even if their
// addition is no longer valid.
void Core::told_of_all(const Id& space_id) {
    const Space* space = open_in(holders, space_id);
    if (!space) return;
    const Holder& holder = holders.at(space_id);
    Arrivals next = holder.arrivals;
    next.due.clear();
    next.told.merge(adding_entries(*space));
    // An equal record is neither written nor counted as a change.
    if (next == holder.arrivals) return;
    keep_arrivals(space_id, std::move(next));
}

void Core::set_kept_yes(const Id& space_id, std::optional<KeptYes> kept) {
    auto it = holders.find(space_id);
    if (it == holders.end()) return;
    Holder& holder = it->second;
    if (holder.kept_yes == kept) return;
    holder.kept_yes = std::move(kept);
    holder.changes += 1;
    if (holder.kept_yes) {
        write_kept_yes(*ops, holder);
        return;
    }
    // Clearing the record must also remove its file, or a later read would bring the old yes back.
    // A file that was never there counts as removed.
    if (auto gone = ops->unlink(holder.kept_yes_path); !gone && gone.error() != std::errc::no_such_file_or_directory) {
        logger("velkarond::core").warn("space {}: keeping a yes for later: {}", short_(space_id), gone.error().message());
    }
}

void Core::keep_yes(const Id& space_id) {
    if (!identity) return;
    const Space* space = open_in(holders, space_id);
    if (!space) return;
    set_kept_yes(space_id, KeptYes{list_set_by(space_id), adding_entries(*space)});
}

std::vector<std::string> Core::list_set_by(const Id& space_id) const {
    if (!identity) return {};
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    // The set makes the result sorted and free of duplicates, so two lists with the same entries
    // compare equal in set_kept_yes.
    std::set<std::string> texts;
    for (const auto& value : space->state().reach_values(identity->log.id(), 1)) {
        texts.insert(velkaron_encoding::text::hex(value.entry));
    }
    return {texts.begin(), texts.end()};
}

}  // namespace velkarond::core

#pragma once
// One space held by this device: its folder under `spaces`, its entries in
// entries.log, the replicated Space built from them, and the side files
// beside it. A holder can exist without an open space: until its genesis
// opens with one of the identity's key pairs, every entry waits.

#include <filesystem>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "space/light.hpp"
#include "space/space.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/ids.hpp"
#include "velkarond/store/notes.hpp"
#include "velkarond/store/side_files.hpp"

namespace velkarond::core {

using velkaron_space::space::IdentityRef;
using velkaron_space::space::LightParts;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using KeyPairs = std::span<const velkaron_identity::log::HybridKeyPair>;
using States = std::span<const IdentityRef>;

// The start description of a space that continues from a cut of another.
struct Start {
    velkaron_space::entry::Profile profile;
    std::optional<Id> predecessor;
    std::optional<velkaron_encoding::value::Record> initial;
};

class Holder {
  public:
    using FileOps = velkaron_platform::file_ops::FileOps;

    // Opens the folder (made with entries.log when missing), reads the side
    // files and builds the space from every stored entry.
    static Result<Holder> open(const paths::Paths& paths, const Id& id, KeyPairs key_pairs,
                               States states,
                               FileOps& ops = velkaron_platform::file_ops::system_ops());
    static std::filesystem::path dir(const paths::Paths& paths, const Id& id);

    // The stored bytes of a record, or none.
    std::optional<Bytes> get(const Id& id) const;
    std::optional<LightParts> light_from_disk() const;
    // Builds the space anew from everything the holder knows.
    void rebuild(std::vector<SealedEntry> added, KeyPairs key_pairs, States states);
    // Offers the waiting entries again; how many the space took.
    std::size_t open_pending(KeyPairs key_pairs);
    // A space whose genesis opens only with keys wrapped in other entries.
    static std::optional<Space> open_added(const Id& space_id, std::span<const SealedEntry> entries,
                                           KeyPairs key_pairs, const IdentityRef& identity);
    std::uint64_t bytes_here() const;
    std::vector<Id> head_ids() const;

    std::optional<Space> space;
    IdSet ids;
    LocIndex locs;
    std::vector<SealedEntry> waiting;
    applog::AppendLog log;
    Epochs epochs;
    std::filesystem::path epochs_path;
    Arrivals arrivals;
    std::filesystem::path arrivals_path;
    std::optional<KeptYes> kept_yes;
    std::filesystem::path kept_yes_path;
    std::vector<SealedEntry> foreign;
    IdSet foreign_ids;
    std::filesystem::path initial_state_path;
    succession::Notes notes;
    std::filesystem::path notes_path;
    std::optional<Start> start;
    std::filesystem::path light_path;
    Id id{};
    std::uint64_t changes = 0;
    std::uint64_t notes_seq = 0;
    bool fetching_whole = false;

  private:
    Holder(applog::AppendLog log, FileOps& ops) : log(std::move(log)), ops_(&ops) {}

    void build(std::vector<SealedEntry> added, KeyPairs key_pairs, States states, bool with_light);
    void keep_foreign(SealedEntry sealed);
    void take_initial_state();

    FileOps* ops_;
};

}  // namespace velkarond::core

#pragma once
// One space held by this device: its folder under `spaces`, its entries in
// entries.log, the replicated Space built from them, and the side files
// beside it. A holder can exist without an open space: until its genesis
// opens with one of the identity's key pairs, every entry waits.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "space/conversation_index.hpp"
#include "space/light.hpp"
#include "space/space.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/identity.hpp"
#include "velkarond/store/held_ids.hpp"
#include "velkarond/store/ids.hpp"
#include "velkarond/store/notes.hpp"
#include "velkarond/store/side_files.hpp"
#include "velkarond/store/written_index.hpp"

namespace velkarond::core {

using velkaron_space::space::IdentityRef;
using velkaron_space::space::LightParts;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using velkaron_space::space::SpaceOp;
using KeyPairs = std::span<const velkaron_identity::log::HybridKeyPair>;
using States = std::span<const IdentityRef>;
using HybridPublicKey = velkaron_crypto::hybrid::HybridPublicKey;
using Ops = std::vector<SpaceOp>;

// The batches of `ops`, each written as one entry: a batch closes before an
// op that would take its encoded size (8 bytes more per op) past 98,304.
std::vector<Ops> split_ops(Ops ops);

// Called once an entry is made, its id known, and before it is stored: a
// caller that must note what the entry will make does it here, so that no
// stop of the process finds the entry stored and the note missing.
using BeforeStore = std::function<void(const Id& entry_id)>;

// One entry written here: its entry id and its encoded sealed bytes.
struct WrittenEntry {
    Id id{};
    Bytes bytes;
};

// What a write of several entries did: the entries written, in order, and
// the failure that stopped it, if any (what was written before stays).
struct Writes {
    std::vector<WrittenEntry> written;
    std::optional<Error> error;
};

// A new member: its identity id and its encryption key.
struct Member {
    Id identity{};
    HybridPublicKey key;
};

// What taking in received objects achieved.
struct Ingested {
    // The objects the space took at once, in arrival order.
    std::vector<Bytes> added;
    std::uint64_t decoded = 0;
    std::uint64_t taken = 0;
    // Entries are still missing.
    bool more = false;
};

// Received objects of a space read and opened before the core lock is
// taken, as taking them in would: each object's record id and, for those
// that do not read as sealed entries, why; the openings of those that do,
// in order. Without openings (`opened` false) the entries open when taken in.
struct Checked {
    struct Object {
        Id record_id{};
        std::optional<std::string> bad;
    };
    std::vector<Object> objects;
    velkaron_space::space::Openings openings;
    bool opened = false;
};

// A copy of a space's keys and of the identity's key pairs, for checking
// its objects ahead.
struct SpaceKeys {
    velkaron_space::space::Keyring ring;
    std::vector<velkaron_identity::log::HybridKeyPair> pairs;
};

// The number of the last notes save written, shared by a holder and its saves.
struct NotesSaved {
    std::mutex lock;
    std::uint64_t number = 0;
};

// A prepared save of a holder's succession notes; saves are numbered when
// prepared, and one older than a save already written is skipped.
struct NotesSave {
    bool failed = false;
    // The compact JSON, or the serialiser's error text when failed.
    std::string bytes;
    std::filesystem::path path;
    std::shared_ptr<NotesSaved> saved;
    Id space{};
    std::uint64_t number = 0;
    velkaron_platform::file_ops::FileOps* ops = nullptr;

    // Writes now; failures are logged.
    void write() const;
    // Writes now and reports a failure, for a caller that must not go on
    // without the notes on disk.
    Result<void> write_checked() const;
    // On the running runtime's blocking pool without waiting, or now when
    // the calling thread runs no runtime.
    void write_later() const;
};

// Ids of objects refused for good, remembered so that they are not stored
// again; the oldest are forgotten past the bound.
class Refused {
  public:
    static constexpr std::size_t LIMIT = 4096;
    bool contains(const Id& id) const { return set_.contains(id); }
    void insert(const Id& id);
    std::size_t size() const { return set_.size(); }

  private:
    HashIds set_;
    std::deque<Id> order_;
};

// How much a holder keeps in memory of entries it cannot take yet; what is
// dropped stays in entries.log and is read from there at the next rebuild.
struct HeldLimits {
    std::size_t max_entries;
    std::size_t max_bytes;
};
inline constexpr HeldLimits WAITING_LIMITS{8192, std::size_t{32} << 20};
inline constexpr HeldLimits FOREIGN_LIMITS{1024, std::size_t{8} << 20};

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
    // files and builds the space from every stored entry. A start folds its
    // stored history as it is taken (`Space::Folding::AsTaken`), beside the
    // openings; a space opened while running folds once at the end.
    static Result<Holder> open(const paths::Paths& paths, const Id& id, KeyPairs key_pairs,
                               States states,
                               FileOps& ops = velkaron_platform::file_ops::system_ops(),
                               Space::Folding folding = Space::Folding::AtTheEnd);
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

    // ---- writing, persisting and taking in ----
    // One entry per batch of split_ops, stopping at the first failure.
    Writes write(const Identity& me, const keys::Keys& keys, Ops ops);
    // One entry of the ops, starting a new epoch first when one is due.
    Result<WrittenEntry> write_one(const Identity& me, const keys::Keys& keys, Ops ops,
                                   const BeforeStore& before_store = {});
    // One entry whose parents are the latest entries outside `excluded`.
    Result<WrittenEntry> write_concurrent(const Identity& me, const keys::Keys& keys,
                                          std::span<const Id> excluded, Ops ops);
    // One entry adding the members with the role, carrying the ops.
    Result<Bytes> add_members(const Identity& me, const keys::Keys& keys,
                              std::span<const Member> members, std::uint64_t role, Ops ops);
    // Whether the next entry must start a new epoch.
    bool rotation_due(const Identity& me) const;
    // Appends the records (object id, bytes) with one write; on failure
    // nothing is recorded and the holder is marked unsaved.
    Result<void> persist(std::span<const std::pair<Id, Bytes>> records);
    Result<Ingested> ingest(std::span<const Bytes> objects, KeyPairs key_pairs, States states);
    // The same with the objects checked ahead by `check` (for these objects).
    Result<Ingested> ingest(std::span<const Bytes> objects, Checked checked, KeyPairs key_pairs,
                            States states);
    // Reads the objects of the space `space_id` and, given the space's keys
    // (a copy), opens them: the part of taking them in that needs no lock.
    static Checked check(const Id& space_id, std::span<const Bytes> objects,
                         const velkaron_space::space::Keyring* ring, KeyPairs key_pairs);
    // Lets the space go of the bytes of the sealed forms entries.log now
    // holds: it reads them back from there when asked.
    void let_go_stored();
    // Grows the first of the tables that grow with every entry taken in (the
    // stored entries' places and the space's, Space::grow_for) that would
    // not take `more` entries without growing; whether one grew.
    bool grow_for(std::size_t more);

    // ---- succession notes ----
    NotesSave notes_to_save();
    void save_notes();

    // ---- light and whole holding ----
    // The encoded entries written on the way (a rotation, a checkpoint).
    Result<std::vector<Bytes>> go_light(const Identity& me, const keys::Keys& keys);
    void fetch_whole();
    void whole_again();
    Result<Bytes> write_keeps(const Identity& me, const keys::Keys& keys, Ops ops);

    // ---- handing on ----
    // One entry of exactly the ops: not split, no new epoch, not settled.
    Result<WrittenEntry> write_plain(const Identity& me, const keys::Keys& keys, Ops ops);
    // Keeps another space's entry in this space's log and among the kept
    // foreign entries, so that peers holding this space receive it too.
    Result<void> keep_in_trail(const SealedEntry& sealed);

    std::optional<Space> space;
    // The stored records: where each lies in entries.log, and which ids
    // reconciliation offers.
    HeldIds ids;
    // What this device signed in the space, found as entries are placed;
    // brought up to date by the core's readers, under the core lock.
    mutable WrittenIndex written;
    // The messages of the space's conversation in their order, brought up
    // to date by the core's readers, under the core lock.
    mutable velkaron_space::relationship::ConversationIndex conversation;
    std::vector<SealedEntry> waiting;
    applog::AppendLog log;
    Epochs epochs;
    std::filesystem::path epochs_path;
    Arrivals arrivals;
    std::filesystem::path arrivals_path;
    std::optional<KeptYes> kept_yes;
    std::filesystem::path kept_yes_path;
    std::vector<SealedEntry> foreign;
    HashIds foreign_ids;
    std::filesystem::path initial_state_path;
    succession::Notes notes;
    std::filesystem::path notes_path;
    std::optional<Start> start;
    std::filesystem::path light_path;
    Id id{};
    std::uint64_t changes = 0;
    std::uint64_t notes_seq = 0;
    bool fetching_whole = false;
    std::shared_ptr<NotesSaved> notes_saved = std::make_shared<NotesSaved>();
    // Entries held in memory could not be appended to entries.log; settling
    // opens the space again from its folder.
    bool unsaved = false;
    // Set by settling: the next entry written starts a new epoch.
    bool rotation_due_flag = false;
    // The current encryption keys of the space's other members, which a new
    // epoch key is wrapped for besides this identity's own.
    std::vector<HybridPublicKey> member_keys;
    // Set by settling: some other member's identity log is not held here
    // yet, so `member_keys` lacks their key.
    bool member_keys_short = false;
    Refused refused;
    // Entries left out of `waiting` past its bound since the last rebuild.
    bool waiting_dropped = false;
    HeldLimits waiting_limits = WAITING_LIMITS;
    HeldLimits foreign_limits = FOREIGN_LIMITS;

    // Handing on, in memory only: the key of the last attempt to follow
    // this space that could not complete, the predecessor's entries carried
    // in at this space's cut, which kept foreign entries opened (and to
    // which space), and the counts of uncarried entries.
    std::optional<Id> last_follow_key;
    std::optional<HashIds> carried;
    std::unordered_map<Id, std::pair<bool, Id>, velkaron_identity::dag::IdHash> opened_kept;
    std::uint64_t held_back = 0;
    std::uint64_t not_sendable = 0;

  private:
    Holder(applog::AppendLog log, FileOps& ops) : log(std::move(log)), ops_(&ops) {}

    // `meanwhile` runs once, while the entries are being opened (or before
    // giving up when the space does not open): work a start owes that the
    // taking in does not read.
    void build(std::vector<SealedEntry> added, KeyPairs key_pairs, States states, bool with_light,
               const std::function<void()>& meanwhile = {},
               Space::Folding folding = Space::Folding::AtTheEnd);
    void keep_foreign(SealedEntry sealed);
    void keep_waiting(SealedEntry sealed);
    // An entry the space refuses for good is no longer offered to peers.
    void refuse(const Id& sealed_id);
    // Every decodable stored record, in log order.
    std::vector<SealedEntry> stored_entries() const;
    void take_initial_state();
    // Persists a written entry and counts the change.
    Result<WrittenEntry> finish(const Id& entry_id, const SealedEntry& sealed, const BeforeStore& before_store = {});
    std::vector<HybridPublicKey> recipients(const Identity& me,
                                            std::span<const Member> added) const;

    std::size_t waiting_bytes_ = 0;
    std::size_t foreign_bytes_ = 0;

    FileOps* ops_;
};

}  // namespace velkarond::core

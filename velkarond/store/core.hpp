#pragma once
// The daemon's core state: this device's identity, every held space and
// the identity logs of other people, reached only under the hub's core lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "space/relationship.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/identity.hpp"
#include "velkarond/store/ingest.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/shared.hpp"
#include "velkarond/store/succession.hpp"

namespace velkarond::core {

struct Core {
    using FileOps = velkaron_platform::file_ops::FileOps;

    paths::Paths paths;
    std::shared_ptr<const keys::Keys> keys;
    std::optional<Identity> identity;
    std::map<Id, Holder> holders;
    // Bumped as a holder is opened, and by a forgotten holder's changes and
    // one more: with the held holders' changes it makes state_version, which
    // then only grows.
    std::uint64_t holders_moved = 0;
    // The ids of the held spaces of the account kind, in id order: what
    // account() walks instead of every holder. Noted wherever a holder gets
    // its space (note_kind); a holder that lost its space or left `holders`
    // may stay listed, since account() checks each in `holders` again.
    std::set<Id> account_kind;
    // Entries of the identity this device is joining, kept until it can be installed.
    std::vector<Bytes> joining_entries;
    std::map<Id, OtherLog> others;
    // Entries of people whose log cannot start before its genesis arrives.
    std::map<Id, std::vector<Bytes>> stashed;
    // The own log's state first, then the others' in ascending identity id.
    std::vector<IdentityRef> states;
    std::set<Id> synced;
    FileOps* ops = &velkaron_platform::file_ops::system_ops();
    // Set in every core made: `held_taken` gives at most the first copy a
    // guardian contact keeps, and none once it is full. A kept recovery
    // helper clears it to find every copy it was given back, full or not.
    // A contact whose record names a person to recover is not limited.
    std::uint8_t held_one = 1;

    // The own identity from identity.log's records in file order.
    static Result<Identity> build_identity(applog::Opened opened,
                                           const velkaron_identity::log::DeviceKeys& device);
    // The held space, opened from its folder when it is not held yet; a start
    // asks for `Space::Folding::AsTaken`.
    Result<Holder*> open_space(const Id& space_id,
                               Space::Folding folding = Space::Folding::AtTheEnd);
    // Grows whenever a held space is re-judged or its state files change,
    // and as a space is opened or forgotten: never the same for two states.
    std::uint64_t state_version() const;
    // The set label of the own identity log; none without an identity.
    std::optional<Id> identity_label() const;

    // ---- loading, installing, state files and the core's queries ----

    // The core of a data directory: its identity, the other people's logs
    // and every held space, judged.
    static Result<Core> load(const paths::Paths& paths, std::shared_ptr<const keys::Keys> keys,
                             FileOps& ops = velkaron_platform::file_ops::system_ops());
    // Evaluates the own log with every other log; none without an identity.
    void read_logs();

    Result<void> install_identity(std::span<const Bytes> entries);
    void identity_updated();
    std::optional<Id> discovery_secret() const;

    void keep_arrivals(const Id& space_id, Arrivals arrivals);
    void told_of_all(const Id& space_id);
    void set_kept_yes(const Id& space_id, std::optional<KeptYes> kept);
    void keep_yes(const Id& space_id);
    std::vector<std::string> list_set_by(const Id& space_id) const;

    const Holder* account() const;
    // Lists the held space in account_kind when it is open and of the account kind.
    void note_kind(const Id& space_id);
    std::optional<Id> account_id() const;
    std::vector<velkaron_space::account::ContactRecord> contacts() const;
    std::vector<SpaceOp> contact_ops(const Id& identity,
                                     std::span<const velkaron_space::account::Change> changes) const;
    std::map<Id, std::string> device_names() const;
    std::optional<Id> files_id() const;
    bool is_joined(const Id& space_id) const;
    AccountReads account_reads() const;
    // The account's space records; none without an account.
    std::vector<velkaron_space::account::SpaceRecord> account_spaces() const;
    bool is_joined(const Id& space_id, const AccountReads& account) const;
    std::vector<Id> declined_by_hand() const;
    std::vector<Id> declined() const;
    bool is_declined(const Id& space_id) const;
    bool removed() const;
    bool shares(const Id& person, const Id& label) const;
    bool left_member(const Id& person, const Id& space_id) const;
    std::vector<Id> not_contacts_in(const Id& space_id) const;
    std::vector<Id> not_contacts_in(const Id& space_id,
                                    std::span<const velkaron_space::account::ContactRecord> contacts) const;
    std::vector<IdentityRef> connectable_states() const;
    Result<HybridPublicKey> encryption_key_of(const Id& person) const;
    bool has_device(const Id& person, const Id& device_key, const Id& link_fingerprint) const;
    // The same by the X25519 part of the device's link key alone: the key a
    // handshake authenticates when the peer's whole link key was not known.
    bool has_device_at(const Id& person, const Id& device_key, const Id& x25519) const;
    // The link key the person's log gives the device; none when the log is
    // not held, frozen or has no link key for it.
    std::optional<HybridPublicKey> device_link(const Id& person, const Id& device_key) const;
    std::optional<Id> is_own_device(const Id& link_fingerprint) const;
    std::optional<Id> space_of_genesis(std::span<const std::uint8_t> sealed) const;
    void forget_space(const Id& space_id);

    bool kept_by_me(const Id& space_id, const Id& device, const Id& entry) const;
    bool kept_by_me_now(const Id& space_id, const Id& device, const Id& entry) const;
    static bool ends_or_begins(const std::map<Id, Holder>& holders, const Id& space_id,
                               const Id& entry, const Id& device);

    Result<std::vector<WorkItem>> unwitnessed_work(const Id& device) const;
    std::uint64_t unwitnessed_by(const Id& device) const;

    void note_verdict(const Id& space_id, std::optional<std::string> verdict);
    void moved_seen(const Id& space_id);
    void note_relayed(const Id& group, const Id& a, const Id& b, std::uint64_t now = now_ms());
    std::vector<std::pair<Id, Id>> relayed_for(const Id& group, std::uint64_t now = now_ms()) const;
    // The notes to write to the holder's succession.json, when it is held.
    std::optional<std::string> note_last_call(const Id& space_id, succession::LastCall call);
    std::optional<LastCallTyped> last_call_typed(const Id& space_id) const;
    // The same with the account's space records read once by the caller.
    std::optional<LastCallTyped> last_call_typed(const Id& space_id,
                                                 std::span<const velkaron_space::account::SpaceRecord> records) const;

    Id current(const Id& space_id) const;
    bool is_superseded(const Id& space_id) const;
    std::vector<Id> chain(const Id& space_id) const;
    // The same with the account's space records read once by the caller.
    std::vector<Id> chain_in(std::span<const velkaron_space::account::SpaceRecord> records,
                             const Id& space_id) const;
    const velkaron_identity::log::IdentityLog* log_of(const Id& identity) const;
    std::optional<velkaron_space::succession::Changes> changes_of(const Id& space_id) const;
    SuccessionNews succession_news(const Id& space_id) const;
    std::vector<std::pair<Id, Id>> kept_after_recovery(std::span<const Id> device_keys) const;

    bool own_alone(const Holder& holder) const;
    std::vector<OwnHost> own_hosts() const;
    std::vector<OwnHost> mailboxes() const;
    std::optional<std::string> self_name() const;
    // Per message of the conversation, whether it counts as read here.
    std::vector<bool> read_here(const Id& space_id,
                                std::span<const velkaron_space::relationship::Message> messages) const;
    // The index of the space's conversation brought up to date, one's own
    // messages told by this device's identity; null when the space is not
    // open.
    const velkaron_space::relationship::ConversationIndex* conversation(const Id& space_id) const;
    // How many messages of the conversation read_here does not count as
    // read and this identity did not write, from the index: what is read up
    // to a mark or a read marker is not walked.
    std::size_t unread_here(const Id& space_id) const;
    // The identity logs the peer may fetch from here, for the groups offered
    // between the two of us.
    std::vector<Id> offer_logs(const Id& peer) const;
    // One entry holding one keep op for the device's entries.
    Result<WrittenKeep> write_keep(const Id& space_id, const Id& device, std::span<const Id> ids);
    // Keeps the unwitnessed work of a removed device, all of it or up to a
    // time; the spaces written are settled, also when a later write failed.
    KeptWork keep_work(const Id& device, std::optional<std::uint64_t> up_to);

    // ---- writing and settling ----

    // One entry per batch of the ops; entries written before a failure are
    // returned beside it, so that they are told to peers and not written twice.
    Writes write(const Id& space_id, Ops ops);
    Result<WrittenEntry> write_entry(const Id& space_id, Ops ops, const BeforeStore& before_store = {});
    // The entry that starts a new epoch, when one is due and possible.
    Result<std::optional<WrittenEntry>> rotate_if_due(const Id& space_id);
    // An empty entry, when the space holds entries the device has not witnessed.
    Result<std::optional<WrittenEntry>> witness(const Id& space_id, const Id& device);
    Result<std::vector<Bytes>> go_light(const Id& space_id);
    // Brings the space's derived records in line with its state; never fails.
    void settle(const Id& space_id);
    // Gives every held space the current identity states and settles it.
    void judge_all();

    // ---- ingesting ----

    // The own identity's entries; without an identity, entries of the one
    // being joined, installed once this device's key is in it.
    Result<IdentityIngested> ingest_identity(std::span<const Bytes> batch, std::optional<Id> joining = {});
    // Whether the person's log took in something new.
    Result<bool> ingest_other(const Id& person, std::span<const Bytes> batch);
    Result<Ingested> ingest_space(const Id& space_id, std::span<const Bytes> batch);
    // The same with the batch checked ahead (Holder::check of space_keys).
    Result<Ingested> ingest_space(const Id& space_id, std::span<const Bytes> batch, Checked checked);
    // Grows one of the held space's tables that would not take `more`
    // entries without growing (Holder::grow_for); whether one grew. Called
    // in holds of its own until none grows, before the hold that takes a
    // part in, it keeps each such growth, which moves every element of its
    // table, out of that hold and every growth in a hold of its own.
    bool grow_for(const Id& space_id, std::size_t more);
    // What a space's objects are opened with before the core lock is taken:
    // a copy of the space's keys (none while it is not open here) and of the
    // identity's key pairs; nothing without an identity.
    std::optional<SpaceKeys> space_keys(const Id& space_id) const;
    std::optional<velkaron_identity::log::IdentityLog> joining_log(const Id& joining) const;
    // The set labels of identity logs needed here and not held.
    std::vector<Id> missing_logs() const;
    bool fetch_whole(const Id& space_id);
    // The raw entries in joining_entries, so that a repeat is held once.
    HashIds joining_seen;

    // Steps of the writes, settling and ingesting.
    Result<IdentityIngested> join_with(std::span<const Bytes> batch, std::optional<Id> joining);
    Result<Holder*> writable(const Id& space_id);
    void settle_arrivals(const Id& space_id);
    void settle_kept_yes(const Id& space_id);
    void settle_keys(const Id& space_id);

    // ---- sets, shared spaces, held copies and the keeps after a recovery ----
    // The core checks no peer: a network service serves a peer only the
    // labels of labels_with for it, and hands ingest_space only the labels
    // this device asked for, since ingest_space holds any id it is given.

    std::optional<Bytes> get(const Id& label, const Id& id) const;
    bool has(const Id& label, const Id& id) const;
    IdSet set(const Id& label) const;
    std::vector<Id> heads(const Id& label) const;
    // To reconcile with one of this person's own devices.
    std::vector<Id> labels() const;
    // To reconcile with a device of the person.
    std::vector<Id> labels_with(const Id& person) const;
    std::optional<Id> other_of_label(const Id& label) const;
    bool entry_counts(const Id& space_id, std::span<const std::uint8_t> bytes) const;
    // The entries of the space signed with the device key, in the space's
    // order (those without a place first); with `among`, only those of its
    // entry ids.
    std::vector<WrittenEntry> entries_by(const Id& space_id, const Id& device,
                                         const std::set<Id>* among = nullptr) const;
    // Their entry ids alone, each once: what the delivery records ask for
    // after every message, without a copy of every entry's bytes.
    std::vector<Id> ids_by(const Id& space_id, const Id& device) const;
    // The same ids from place `from` of the holder's list on (WrittenIndex),
    // when `generation` is the list's; from its start otherwise.
    WrittenFrom ids_by_from(const Id& space_id, const Id& device, std::uint64_t generation,
                            std::uint64_t from) const;
    // The first symbols reconciliation sends of a held space's set, kept up
    // to date beside it (HeldIds); none for another label or a small set.
    // Taken in the same hold of the core lock as `set`, it describes that set.
    std::optional<velkaron_sync::riblt::Kept> kept(const Id& label) const;

    Telling telling(const Id& space_id) const;
    Telling telling(const Id& space_id, const AccountReads& account) const;
    bool among_trusted(const Id& space_id) const;
    bool among_trusted(const Id& space_id, std::span<const velkaron_space::account::ContactRecord> contacts) const;
    velkaron_space::account::HostsNo hosts_no(const Id& space_id) const;
    // The reach records this identity should have in the space when this
    // device's own entries are due to change, or none. While serving, the
    // list kept_current changed; otherwise the list without them.
    std::optional<std::vector<Reach>> own_entry_due(const Id& space_id, bool serving,
                                                    const KeptCurrent& kept_current) const;
    std::vector<Id> groups_naming_hosts_to(const Id& person) const;

    // The entry adding this device to the identity, signed with the root the words give.
    Result<WrittenEntry> add_restoring_device(const Id& identity,
                                              const velkaron_crypto::bip39::RecoveryPhrase& phrase) const;
    bool recovered_owns(const Id& person, const Id& device, const Id& label) const;

    Result<std::vector<KeepWritten>> keep_leaves(std::span<const Id> devices);
    Result<std::vector<KeepWritten>> keep_earlier_keeps(std::span<const Id> devices);
    Result<KeptBack> keep_given_back(std::span<const Id> spaces);

    Result<NewShared> create_relationship(const Id& contact);
    // Takes the space in when it is not held yet; a refusal changes nothing.
    Result<RelationshipCheck> check_relationship(std::span<const std::uint8_t> genesis, const Id& contact);
    Result<Id> create_group_with(std::string_view name, std::string_view shown,
                                 std::span<const GroupMember> members, bool for_call);
    Result<Id> create_app_space(const Id& kind, Ops ops);
    Result<Bytes> add_to_group(const Id& group, std::span<const GroupMember> members);
    Result<Bytes> add_to_space(const Id& space_id, std::span<const Id> identities, std::uint64_t role);
    Result<Id> make_space(const velkaron_space::entry::NodeKind& kind, std::vector<HybridPublicKey> keys,
                          Ops ops, Bytes* genesis = nullptr);

    std::optional<EnvelopeKey> envelope_key(const Id& space_id) const;
    std::optional<Id> space_of_token(const Token& token) const;
    std::optional<EnvelopeSpace> envelope_space(const Token& token, const EpochId& epoch) const;
    std::vector<Token> tokens_given(const Id& space_id, const Id& host) const;
    std::vector<Token> carried_tokens_to_replace(const Id& space_id, const Id& identity) const;
    std::vector<Reach> reach_of(const Id& space_id, const Id& identity) const;

    std::vector<velkaron_space::group::Offer> offers_from(const Id& person) const;
    bool offered_here(const Id& person, const Id& space_id) const;
    std::vector<Id> own_unheld_with(const Id& person) const;
    HeldNodes held_nodes(const Id& person) const;
    std::vector<Id> held_given(const Id& person) const;
    std::vector<Id> held_taken(const Id& person) const;
    // Every copy the contact's held-copy nodes say it keeps, each once.
    std::vector<Id> every_copy(const Id& person) const;
    bool guards_through_persona(const Id& person) const;
    bool held_full(const Id& space_id) const;
    void drop_held(const Id& space_id);

    std::vector<SharedSpace> shared_spaces() const;
    std::vector<Id> members_shared_with(const Id& person) const;
    std::vector<Id> own_fallen_with(const Id& space_id) const;
    std::vector<velkaron_space::grant::SocketAddress> contact_host_addresses(const Id& device) const;
    // The usable addresses of the own account's host grants whose host is the device, in grant order.
    std::vector<velkaron_space::grant::SocketAddress> host_addresses(const Id& device) const;
    bool hosts_here() const;
    bool is_waiting(const Id& label) const;
    NamedBlobs named_blobs() const;
    // This device's host key: the X25519 part of its link key.
    Id own_host_key() const;

    // ---- handing on: moves, succeeding, checking the cut, following, carrying over ----
    // The object store given holds the initial states' blobs.

    std::vector<Move> moves_to_confirm(const Id& group) const;
    std::optional<std::string> moved_by_device(const Id& space_id) const;
    Result<std::vector<WrittenKeep>> confirm_moves(const Id& group, std::span<const Id> seen);
    Result<std::vector<WrittenKeep>> confirm_moves_to(const Id& group, std::span<const Move> chosen);
    Result<std::vector<WrittenKeep>> keep_succession_to(const Id& predecessor, const Id& successor);
    Result<std::vector<WrittenKeep>> keep_succession(const Id& predecessor);
    std::vector<WrittenKeep> keep_successions_of(const Id& device);

    // Refuses the account and the files space; hand_on takes any space, as
    // a hand-on written elsewhere may have (the tests make such ones).
    Result<Succeeded> succeed(velkaron_blob::store::ObjectStore& store, const Id& old_id, const Roles& members);
    Result<Succeeded> hand_on(velkaron_blob::store::ObjectStore& store, const Id& old_id, const Roles& members);
    Result<std::optional<SpaceEntries>> follow_in_account(const Id& old_id, const Id& new_id, std::string_view name);
    Result<Undo> undo_of(const Id& group) const;

    CutCheck check_cut(velkaron_blob::store::ObjectStore& store, const Space& old_space, const Space& new_space) const;
    Result<void> take_initial(const Id& space_id, std::span<const std::uint8_t> bytes);
    std::vector<std::pair<Id, Record>> initial_wanted() const;

    // One whole pass; the entries written, for the caller to pass on.
    std::vector<SpaceEntries> follow(velkaron_blob::store::ObjectStore& store);
    // None when nothing was done; the entries written when it followed.
    Result<std::optional<std::vector<SpaceEntries>>> try_follow(velkaron_blob::store::ObjectStore& store,
                                                                const Id& old_id);
    Id follow_key(const Id& old_id, const Id& successor) const;
    void check_unchecked(velkaron_blob::store::ObjectStore& store);
    void note_first_seen(std::uint64_t now = now_ms());
    void note_did_not_stand();
    std::vector<SpaceEntries> account_for_followed();
    std::vector<Id> trail_wanted() const;
    std::vector<Id> unsynced_successors() const;
    void mark_synced(const Id& space_id);
    // Whether a held successor waits for the initial state its start names.
    bool awaits_initial(const Id& space_id) const;

    std::optional<HashIds> carried_into(const Id& space_id);
    std::vector<std::pair<Id, Id>> uncarried(const Id& space_id);
    Result<std::vector<Bytes>> send_again(const Id& space_id);
    void count_uncarried();
    std::uint64_t held_back(const Id& space_id) const;
    std::uint64_t not_sendable(const Id& space_id) const;

    std::vector<SpaceEntries> say_no_again();
};


}  // namespace velkarond::core

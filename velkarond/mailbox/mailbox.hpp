#pragma once
// The mailbox state the hub keeps for the life of the process: the own
// store, the admitted tokens, the delivery records (sent.json), the stores
// kept for hosted people and the pending no set (pending-no.json).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velkarond/mailbox/envelope.hpp"
#include "platform/file_ops.hpp"
#include "platform/semaphore.hpp"
#include "velkarond/mailbox/going.hpp"
#include "velkarond/mailbox/hosted.hpp"
#include "velkarond/mailbox/pulls.hpp"
#include "velkarond/mailbox/put_off.hpp"
#include "velkarond/mailbox/sent_ids.hpp"
#include "velkarond/mailbox/store.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/store/written_from.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

using Entry = std::pair<Id32, Bytes>;
// The delivery records in their text form, as sent.json gives them.
using Records = std::map<std::string, std::set<std::string>>;

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_now();

// "<space hex>:<person hex>".
std::string sent_key(const Id32& space, const Id32& person);

// sent.json's compact text, and its reading (none: not such an object).
std::string records_json(const Records& records);
std::optional<Records> records_from_json(std::string_view text);
// pending-no.json's reading: the strings naming 32 bytes in hex; empty for
// anything that does not parse.
std::set<Id32> pending_from_json(std::string_view text);
std::string pending_json(const std::set<Id32>& pending);

struct Carry {
    std::vector<Entry> carry;
    std::vector<Id32> rest;
};
// At most the latest 32 envelopes that fit; the others' ids, the too large
// ones first.
Carry to_carry(std::vector<Entry> list);
// The same split where `fits` says which pairs travel: the service loop
// splits entries before sealing them.
Carry to_carry(std::vector<Entry> list, const std::function<bool(const Entry&)>& fits);

// The delivery records and the writing of sent.json. A growth is recorded
// in memory at once; the file is rewritten whole, by one writer at a time
// and outside the records' lock, only once the ids it lacks are an eighth
// of all ids recorded: a file of every id ever sent grows with the history,
// and a rewrite for each growth (or every few seconds while a conversation
// goes on) wrote tens of kilobytes for every message said at 10^5. So the
// file takes about eight times each id over its life, however long the
// history. On a runtime the rewrite also waits `save_delay`, so that a
// burst of growths costs one rewrite; a flush or the mailbox's end writes
// whatever is left at once. A crash loses at most what the file lacked:
// those entries count as not delivered and are delivered again, which is
// work done twice, never a message lost.
struct SentBook {
    // The file is rewritten once it lacks this share (its inverse) of the ids.
    static constexpr std::uint64_t UNWRITTEN_SHARE = 8;

    std::mutex mutex;
    SentRecords records;
    // Growths recorded, and how many of them the file holds.
    std::uint64_t grown = 0;
    std::uint64_t saved = 0;
    // Ids recorded, and how many of them the file holds.
    std::uint64_t ids = 0;
    std::uint64_t saved_ids = 0;
    // A writer runs; it takes every growth recorded before it ends.
    bool writing = false;
    // A write waits on the runtime to start; growths until then join it.
    bool queued = false;
    std::chrono::milliseconds save_delay{2000};
    std::uint64_t writes = 0;
    // (space, person) to how far the list of what this device wrote in the
    // space (its generation, a place) is known to be in the person's
    // record: marking after every message adds only what came since.
    // In memory only, one pair of numbers a record.
    std::map<std::pair<Id32, Id32>, std::pair<std::uint64_t, std::uint64_t>> marked;
    std::condition_variable settled;
    std::filesystem::path path;
    velkaron_platform::file_ops::FileOps* ops = &velkaron_platform::file_ops::system_ops();

    // Whether the file lacks enough to be rewritten now; under the lock.
    bool due() const { return saved < grown && (ids - saved_ids) * UNWRITTEN_SHARE >= ids; }
    // Writes until the file holds every growth (`all`) or no longer lacks
    // enough (see `due`), or a write fails; then lets the next growth start
    // a writer. The caller has set `writing`.
    static void write_out(const std::shared_ptr<SentBook>& book, bool all);
};

class Mailbox {
  public:
    Mailbox();
    // Writes the records not yet on disk.
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Never fails; writes nothing. sent.json is read and written through `ops`.
    static std::shared_ptr<Mailbox> load(const std::filesystem::path& directory,
                                         velkaron_platform::file_ops::FileOps& ops =
                                             velkaron_platform::file_ops::system_ops());

    std::vector<Entry> unsent(const Id32& space, const Id32& person, std::vector<Entry> entries);
    std::set<Id32> not_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids);
    // Records the ids at once. When the file then lacks enough (SentBook),
    // sent.json is rewritten: on the blocking pool a moment later when the
    // calling thread runs a runtime, else in the calling thread before it
    // returns (unless a write already under way takes the growth).
    void mark_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids);
    // The same for a stretch of what this device wrote in the space; from
    // then on every id of that list up to the stretch's end counts as
    // recorded (marked_upto).
    void mark_written(const Id32& space, const Id32& person, const core::WrittenFrom& written);
    // The generation of that list and the place up to which its ids are
    // all in the person's record; (0, 0) when none is known.
    std::pair<std::uint64_t, std::uint64_t> marked_upto(const Id32& space, const Id32& person);
    // Waits until sent.json holds every record made before the call,
    // writing at once what waits for its moment; false when a write failed.
    bool flush_sent();
    // How long a growth on a runtime waits before sent.json is rewritten.
    void set_save_delay(std::chrono::milliseconds delay);
    // How many times sent.json was written.
    std::uint64_t sent_writes();
    // The records in their text form.
    Records records();

    std::optional<Token> token_of(const daemon::PeerSession& session);
    bool is_active(const Token& token);

    // Adds or removes a space of the pending no set, saving the set when it
    // changed; whether it changed.
    bool set_pending(const Id32& space, bool add);

    std::set<Id32> pending() {
        std::lock_guard lock(pending_mutex);
        return pending_no;
    }

    std::mutex own_mutex;
    Store own;
    std::mutex admitted_mutex;
    std::map<std::uint64_t, Token> admitted;
    std::shared_ptr<hosting::Hosted> hosted = std::make_shared<hosting::Hosted>();
    std::mutex pending_mutex;
    std::set<Id32> pending_no;
    // Every write of this person's reach records holds it from decision to
    // write; taken before the core lock, never while that is held.
    velkaron_platform::semaphore::Semaphore reach_lock{1};
    PutOffs put_offs;
    // Visits to hosts under way, shared with rendezvous's host sessions.
    std::shared_ptr<GoingSet> going = std::make_shared<GoingSet>();
    PullTable pulls;
    // Whether the hub's run starts the service loop; tests that drive
    // single reach passes turn it off before the run, so that no pass of
    // its own writes beside theirs.
    bool service_loop = true;
    // Hosting's task, started first by the mailbox service; none until
    // hosting joins the hub.
    std::function<void(const std::shared_ptr<daemon::Daemon>&)> hosting_task;
    std::filesystem::path pending_path;
    // The time every day count, keep and sweep reads; tests set their own.
    std::function<std::uint64_t()> clock = unix_now;

  private:
    std::shared_ptr<SentBook> sent_ = std::make_shared<SentBook>();
};

}  // namespace velkarond::mailbox

/*
 * Records which entry ids were delivered to each person in each space, and saves those records
 * without holding up the callers that add to them. mark_sent grows the records in memory and, when
 * a save is due, writes at once or queues a SentWrite on the runtime; both end in
 * SentBook::write_out, where one writer runs at a time. Counters of what has grown and what is
 * saved tell whether work is left, and flush_sent writes the remainder. The SentBook is shared
 * with queued writes, so these may outlive the Mailbox. The remaining code loads the state, picks
 * what an envelope can carry and keeps the pending spaces.
 */
#include "velkarond/mailbox/mailbox.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/private_file.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/mailbox/log.hpp"

namespace velkarond::mailbox {

namespace delivery {

using nlohmann::json;
namespace fops = velkaron_platform::file_ops;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = fops::read_file(fops::system_ops(), path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace delivery

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Both halves have a fixed length, 64 hex digits each, so two different pairs cannot share a key.
std::string sent_key(const Id32& space, const Id32& person) {
    return velkaron_encoding::text::hex(space) + ":" + velkaron_encoding::text::hex(person);
}

namespace {

SentRecords held_form(const Records& records) {
    SentRecords out;
    for (const auto& [key, texts] : records) {
        // The key is made even when it has no texts, so an empty record survives the conversion.
        SentIds& record = out[key];
        for (const auto& t : texts) add_text(record, t);
    }
    return out;
}

Records text_form(const SentRecords& records) {
    Records out;
    for (const auto& [key, record] : records) {
        auto texts = record.all_texts();
        out[key] = std::set<std::string>(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    }
    return out;
}

}  // namespace

std::string records_json(const Records& records) { return sent_json(held_form(records)); }

std::optional<Records> records_from_json(std::string_view text) {
    auto read = sent_from_json(text);
    if (!read) return std::nullopt;
    return text_form(*read);
}

// Reads leniently: text that is no JSON array gives an empty set, and an item that is not a
// 32-byte hex string is skipped without losing the others.
std::set<Id32> pending_from_json(std::string_view text) {
    using delivery::json;
    const json doc = json::parse(text, nullptr, false);
    std::set<Id32> out;
    if (doc.is_discarded() || !doc.is_array()) return out;
    for (const auto& item : doc) {
        if (!item.is_string()) continue;
        if (auto id = velkaron_encoding::text::unhex<32>(item.get<std::string>())) out.insert(*id);
    }
    return out;
}

std::string pending_json(const std::set<Id32>& pending) {
    std::string out = "[";
    for (const auto& id : pending) {
        // A size above 1 means that an id already follows the bracket, so a comma is due; an empty
        // set gives "[]".
        if (out.size() > 1) out += ',';
        out += '"' + velkaron_encoding::text::hex(id) + '"';
    }
    return out + ']';
}

Carry to_carry(std::vector<Entry> list) {
    return to_carry(std::move(list), [](const Entry& e) { return e.second.size() <= envelope_most; });
}

// Keeps the last 32 entries that fit, in their order. Of 40 entries with 2 that do not fit, 38
// remain and early is 6: the first 6 join the 2 in rest, and 32 are carried. So rest holds the
// unfit ids first, then the early ones, not the order of the list.
Carry to_carry(std::vector<Entry> list, const std::function<bool(const Entry&)>& fits) {
    std::vector<Entry> fit;
    Carry out;
    for (auto& entry : list) {
        if (fits(entry)) {
            fit.push_back(std::move(entry));
        } else {
            out.rest.push_back(entry.first);
        }
    }
    const std::size_t early = fit.size() > 32 ? fit.size() - 32 : 0;
    for (std::size_t i = 0; i < early; ++i) out.rest.push_back(fit[i].first);
    out.carry.assign(std::make_move_iterator(fit.begin() + static_cast<std::ptrdiff_t>(early)),
                     std::make_move_iterator(fit.end()));
    return out;
}

Mailbox::Mailbox() = default;

// May block for some seconds, since flush_sent waits for a running write; a failure here is
// dropped.
Mailbox::~Mailbox() { (void)flush_sent(); }

std::shared_ptr<Mailbox> Mailbox::load(const std::filesystem::path& directory,
                                       velkaron_platform::file_ops::FileOps& ops) {
    auto m = std::make_shared<Mailbox>();
    m->sent_->path = directory / "sent.json";
    // Only the address is kept, so ops must outlive both the Mailbox and a write that still holds
    // the book.
    m->sent_->ops = &ops;
    m->pending_path = directory / "pending-no.json";
    if (auto text = delivery::read_text(m->pending_path)) m->pending_no = pending_from_json(*text);
    if (auto bytes = delivery::fops::read_file(ops, m->sent_->path)) {
        if (auto records = sent_from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
            m->sent_->records = std::move(*records);
            for (const auto& [_, record] : m->sent_->records) m->sent_->ids += record.size();
            // What was just read is on disk already, so both counts start equal.
            m->sent_->saved_ids = m->sent_->ids;
        }
    }
    m->own = Store::load(directory);
    m->hosted = hosting::Hosted::load(directory / "hosted");
    return m;
}

std::vector<Entry> Mailbox::unsent(const Id32& space, const Id32& person, std::vector<Entry> entries) {
    std::lock_guard lock(sent_->mutex);
    const auto found = sent_->records.find(sent_key(space, person));
    // Without a record nothing was sent to this person, so the entries come back whole.
    if (found == sent_->records.end()) return entries;
    std::erase_if(entries, [&](const Entry& e) { return found->second.contains(e.first); });
    return entries;
}

// The result is a set, so an id given twice appears once and the order of ids is lost.
std::set<Id32> Mailbox::not_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids) {
    std::lock_guard lock(sent_->mutex);
    const auto found = sent_->records.find(sent_key(space, person));
    std::set<Id32> out;
    for (const auto& id : ids)
        if (found == sent_->records.end() || !found->second.contains(id)) out.insert(id);
    return out;
}

void Mailbox::mark_written(const Id32& space, const Id32& person, const core::WrittenFrom& written) {
    // The ids go in before the place moves on. The other way round, another thread could read the
    // new place and leave out ids not recorded yet.
    mark_sent(space, person, written.ids);
    if (written.generation == 0) return;
    std::lock_guard lock(sent_->mutex);
    auto& [generation, end] = sent_->marked[{space, person}];
    // A stretch from a place of the same list: what lies before it was
    // recorded before. From the start of a newer list: all of it now is.
    if (written.generation == generation) {
        // With the place at 10, a stretch ending at 14 moves it to 14; one ending at 12 that
        // arrives late leaves it there.
        end = std::max(end, written.end);
    } else if (written.generation > generation && written.from == 0) {
        generation = written.generation;
        end = written.end;
    }
}

// The places are not loaded from disk, so after a start this gives {0, 0} and the first stretch
// covers the whole list.
std::pair<std::uint64_t, std::uint64_t> Mailbox::marked_upto(const Id32& space, const Id32& person) {
    std::lock_guard lock(sent_->mutex);
    const auto found = sent_->marked.find({space, person});
    if (found == sent_->marked.end()) return {0, 0};
    return found->second;
}

// The caller must have set writing under the lock; this function clears it. With all set it writes
// until nothing is left, otherwise only while a save is due.
void SentBook::write_out(const std::shared_ptr<SentBook>& book, bool all) {
    namespace fops = delivery::fops;
    std::unique_lock lock(book->mutex);
    // Growths that come while a write runs go into the next only when they
    // make one due: a writer that went on while anything came rewrote the
    // whole file back to back as long as messages kept coming.
    while (all ? book->saved < book->grown : book->due()) {
        // Taken under the same lock as the text, so the counters describe exactly what is written.
        // If grown goes from 7 to 9 during the write, saved becomes 7 and the other two still
        // count as unsaved.
        const std::uint64_t upto = book->grown;
        const std::uint64_t upto_ids = book->ids;
        const std::string text = sent_json(book->records);
        // The file is written without the lock, so mark_sent can go on meanwhile.
        lock.unlock();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const bool saved = fops::create_directories(*book->ops, book->path.parent_path()) &&
                           velkaron_platform::private_file::write(*book->ops, book->path, bytes, 0600);
        lock.lock();
        // Counts attempts, failed ones included.
        ++book->writes;
        if (!saved) {
            // The records in memory keep the ids; the next growth tries again.
            log().warn("cannot save what was delivered");
            // Leaving the loop keeps a lasting disk error from being retried without end.
            break;
        }
        book->saved = upto;
        book->saved_ids = upto_ids;
    }
    // Cleared under the same hold of the lock as the loop's last test, so no growth can slip in
    // between and rely on a writer that has just finished.
    book->writing = false;
    book->settled.notify_all();
}

namespace delivery {

// One write of the records on the blocking pool, queued until its moment.
// Dropped unrun (its runtime stopping, queued or on the pool), it lets the
// next growth or flush write instead.
struct SentWrite {
    std::shared_ptr<SentBook> book;
    bool began = false;
    bool ran = false;
    // Takes the writer's turn unless a writer runs (its loop takes every
    // growth); false then.
    bool begin() {
        std::lock_guard lock(book->mutex);
        // Cleared even when another writer has the turn, so that a later growth can queue a new
        // write.
        book->queued = false;
        if (book->writing) return false;
        book->writing = true;
        began = true;
        return true;
    }
    void run() {
        ran = true;
        SentBook::write_out(book, false);
    }
    ~SentWrite() {
        // Once run() has started, write_out gives the turn back itself.
        if (ran) return;
        std::lock_guard lock(book->mutex);
        if (began) {
            book->writing = false;
        } else {
            book->queued = false;
        }
        // Wakes a flush that waits for this writer, so that it can take the turn.
        book->settled.notify_all();
    }
};

}  // namespace delivery

void Mailbox::mark_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids) {
    {
        std::lock_guard lock(sent_->mutex);
        auto& record = sent_->records[sent_key(space, person)];
        const std::size_t before = record.size();
        // Ids that were all recorded before are no growth and must not lead to a write.
        if (ids.empty() || !record.add(ids)) return;
        ++sent_->grown;
        // Only the difference is added, so ids already held are not counted twice.
        sent_->ids += record.size() - before;
        // A running writer tests again before it stops, and a queued one takes the records as they
        // are when it starts; a second is not needed.
        if (sent_->writing || sent_->queued || !sent_->due()) return;
        if (!velkaron_platform::runtime::current()) {
            // The flag is set under the same hold as the test above, so two callers cannot both
            // start a writer.
            sent_->writing = true;
        } else {
            sent_->queued = true;
        }
    }
    namespace runtime = velkaron_platform::runtime;
    auto handle = runtime::current();
    if (!handle) {
        SentBook::write_out(sent_, false);
        return;
    }
    auto write = std::make_shared<delivery::SentWrite>(sent_);
    (void)handle->spawn([h = *handle, write = std::move(write)]() mutable -> asio::awaitable<void> {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(write->book->mutex);
            delay = write->book->save_delay;
        }
        // Growths that come during this wait go into the same write, so a burst of messages costs
        // one.
        co_await velkaron_platform::timer::sleep(delay);
        if (!write->begin()) co_return;
        // The blocking job holds the write: a runtime that stops drops this
        // frame while the write may still run.
        auto writing = h.spawn_blocking([write = std::move(write)] { write->run(); });
        (void)co_await std::move(writing);
    });
}

void Mailbox::set_save_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(sent_->mutex);
    sent_->save_delay = delay;
}

bool Mailbox::flush_sent() {
    std::uint64_t wanted = 0;
    {
        std::unique_lock lock(sent_->mutex);
        // Only growth up to this moment has to be on disk; ids added during the flush do not make
        // it fail.
        wanted = sent_->grown;
        // A write waiting for its moment is not waited for: this one takes
        // its growths. A write on a runtime's pool that stopped without
        // running or dropping it never ends: after a while it is given up
        // on, and the records wait for the next growth's write.
        const bool settled = sent_->settled.wait_for(lock, std::chrono::seconds(5), [&] {
            return !sent_->writing || sent_->saved >= wanted;
        });
        // Tested before settled, so a flush whose growth was saved counts as done whatever ended
        // the wait.
        if (sent_->saved >= wanted) return true;
        if (!settled) return false;
        // No writer is running at this point and the lock is still held, so the turn can be taken.
        sent_->writing = true;
    }
    SentBook::write_out(sent_, true);
    std::lock_guard lock(sent_->mutex);
    // Still false if the write failed; the ids then remain in memory only.
    return sent_->saved >= wanted;
}

std::uint64_t Mailbox::sent_writes() {
    std::lock_guard lock(sent_->mutex);
    return sent_->writes;
}

// Tells whether the set changed, not whether it was saved: a failed save is only logged, and the
// change stays in memory. The file is written under the lock, so that an older state cannot
// overwrite a newer one.
bool Mailbox::set_pending(const Id32& space, bool add) {
    namespace fops = delivery::fops;
    std::lock_guard lock(pending_mutex);
    const bool changed = add ? pending_no.insert(space).second : pending_no.erase(space) > 0;
    if (!changed) return false;
    const std::string text = pending_json(pending_no);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!fops::create_directories(fops::system_ops(), pending_path.parent_path())) {
        log().warn("cannot keep a no to finish later: its folder could not be made");
    } else if (auto written = velkaron_platform::private_file::write(pending_path, bytes, 0600); !written) {
        log().warn("cannot keep a no to finish later: {}", written.error().message());
    }
    return true;
}

Records Mailbox::records() {
    std::lock_guard lock(sent_->mutex);
    return text_form(sent_->records);
}

// Maps the secret a peer came in with to its admitted token. None for a session this side opened,
// one without a secret, or one whose secret is not among those admitted.
std::optional<Token> Mailbox::token_of(const daemon::PeerSession& session) {
    if (!session.incoming()) return std::nullopt;
    const auto secret = daemon::secret_of(session);
    if (!secret) return std::nullopt;
    std::lock_guard lock(admitted_mutex);
    const auto found = admitted.find(*secret);
    if (found == admitted.end()) return std::nullopt;
    return found->second;
}

bool Mailbox::is_active(const Token& token) {
    std::lock_guard lock(own_mutex);
    return own.is_active(token);
}

}  // namespace velkarond::mailbox

// The network object fetcher, and asking for, taking in and handing over
// objects.

#include "velkarond/net/fetcher.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include "crypto/derive.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/ingest_parts.hpp"
#include "velkarond/net/news.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

using Clock = std::chrono::steady_clock;
using Task = velkaron_platform::runtime::Task<void>;

// Bounds what a worker holds and expects: fill starts no further batch beside a running one once
// the pending bytes, those in flight and a reserve exceed 32 MiB.
constexpr std::uint64_t MEMORY = 33'554'432;
// At half of MEMORY the worker stops to take in what is pending, which makes room for further
// batches.
constexpr std::uint64_t INGEST_AT = 16'777'216;

// Any kind of access other than the two logs keeps the default Source.
daemon::Source source_of(const Access& access) {
    daemon::Source s;
    if (access.kind == Access::Kind::PairingLog) s = {daemon::Source::Kind::Joining, access.key};
    if (access.kind == Access::Kind::PersonLog) s = {daemon::Source::Kind::OtherPerson, access.key};
    return s;
}

// Without sessions the peer counts as a stranger, and the message limit and the caps follow from
// that.
daemon::PeerKind kind_of(daemon::Daemon& hub, const daemon::PeerSession& session) {
    if (!hub.sessions) return daemon::peer::Stranger{};
    return hub.sessions->classify(session);
}

// The fetcher's name in the spread: one of its own, not the peer's device
// key, so that two fetchers of one device at once (two sessions, or both
// devices opening an exchange of the set together) neither take an id out
// with the other for their own nor give up on what the other failed to bring.
Key32 spread_key(const Key32& peer) {
    // Only the uniqueness of the number matters and no other data is published with it, so relaxed
    // order is enough.
    static std::atomic<std::uint64_t> made{0};
    const std::uint64_t n = made.fetch_add(1, std::memory_order_relaxed);
    Bytes input(peer.begin(), peer.end());
    // Appends the number as 8 bytes, lowest first, so the same peer key gives a different hash
    // input for each fetcher.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return velkaron_crypto::derive::hash(input);
}

std::uint64_t total_of(std::span<const Bytes> objects) {
    std::uint64_t n = 0;
    for (const auto& o : objects) n += o.size();
    return n;
}

}  // namespace

// With the 120 s floor, a round trip of 40 s gives 160 s, while one of 50 ms, or an unknown one
// taken as zero, leaves 120 s.
Duration patience(daemon::Daemon& hub, const daemon::PeerSession& session) {
    const Duration floor = hub.sync ? hub.sync->timing.patience_floor() : Duration(std::chrono::seconds(120));
    return std::max(floor, 4 * exchange::round_trip_of(session));
}

// True for an empty list of ids.
bool holds_all(const velkaron_sync::set::MemSet& set, std::span<const Key32> ids) {
    return std::all_of(ids.begin(), ids.end(), [&](const Key32& id) { return set.contains(id); });
}

namespace {

// What a fetch keeps: objects of their own for a caller that takes them so, packed for the
// fetcher, which holds them until its next ingest.
struct Listed {
    std::vector<Bytes> objects;
    void add(Bytes&& o) { objects.push_back(std::move(o)); }
};
struct Packed {
    PackedObjects objects;
    void add(Bytes&& o) { objects.add(o); }
};

// Sends the wants one after the other and reads each answer to its end before the next. An error
// on the way discards what was kept so far. Reaching FETCH_STOP is no error: the result then holds
// what came until then, so a caller must not take success to mean that every id was brought.
template <class Kept>
asio::awaitable<std::expected<Kept, Error>> fetch_kept(HubRef hub, daemon::SessionRef session, Key32 label,
                                                        std::vector<Key32> ids, Access access) {
    using Out = std::expected<Kept, Error>;
    std::unordered_set<Key32, KeyHash32> wanted(ids.begin(), ids.end());
    std::unordered_set<Key32, KeyHash32> received;
    const Duration wait = patience(*hub, *session);
    const std::size_t limit = message_limit(kind_of(*hub, *session));
    Kept kept;
    std::uint64_t total = 0;
    for (const auto& want : velkaron_sync::message::want_messages(label, ids)) {
        // The total counts all object bytes that arrived, dropped ones included, so unasked
        // objects use up the allowance too.
        if (total > FETCH_STOP) break;
        auto stream = open_sync(*session, velkaron_link::session::Priority::Background);
        if (!stream) co_return Out(std::unexpect, stream.error());
        if (auto sent = co_await send(*stream, want); !sent) co_return Out(std::unexpect, sent.error());
        stream->finish();
        for (;;) {
            auto got = co_await receive(*stream, limit, wait);
            if (!got) co_return Out(std::unexpect, got.error());
            // An empty result is the end of the peer's answer, and the next want follows.
            if (!*got) break;
            auto m = from_value(**got);
            if (!m) co_return Out(std::unexpect, Error(m.error().text()));
            auto* objects = std::get_if<velkaron_sync::message::Objects>(&m->body);
            // Messages of other kinds are skipped without ending the answer.
            if (!objects) continue;
            total += total_of(objects->objects);
            // Objects not asked for, or already here from this call, are
            // dropped as they arrive, so a peer cannot make us keep them.
            const auto found = object_ids(*hub, label, access, objects->objects);
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (!found[i] || !wanted.contains(*found[i])) continue;
                if (!received.insert(*found[i]).second) continue;
                kept.add(std::move(objects->objects[i]));
            }
            if (total > FETCH_STOP) {
                // The peer may still be sending, so the stream is cut off. The break leaves only
                // the reading loop; the check at the top of the outer loop then stops further
                // wants.
                stream->reset(0);
                break;
            }
        }
    }
    co_return Out(std::move(kept));
}

}  // namespace

asio::awaitable<std::expected<std::vector<Bytes>, Error>> fetch_raw(HubRef hub, daemon::SessionRef session, Key32 label,
                                                                    std::vector<Key32> ids, Access access) {
    auto got = co_await fetch_kept<Listed>(std::move(hub), std::move(session), label, std::move(ids), access);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return std::move(got->objects);
}

namespace {

// Starts the reconcile unless one for the same (session, label) runs.
void follow_up(const HubRef& hub, const daemon::SessionRef& session, const Key32& label, bool parents) {
    // The session's address serves as its identity. The task below captures the session, so the
    // address cannot pass to another session while the reconcile runs.
    const std::pair<const void*, Key32> key{session.get(), label};
    {
        std::lock_guard g(hub->sync->follow_up_mutex);
        // The key goes in before the task is spawned, so a second call sees it even if the first
        // task has not begun.
        if (!hub->sync->following_up.insert(key).second) return;
    }
    (void)hub->runtime.spawn([hub, session, label, key, parents]() -> asio::awaitable<void> {
        auto done = co_await reconcile(hub, session, label);
        {
            std::lock_guard g(hub->sync->follow_up_mutex);
            hub->sync->following_up.erase(key);
        }
        if (!done) {
            // The flag changes only the wording of the log line.
            if (parents) {
                log().debug("reconcile for missing parents: {}", done.error().message());
            } else {
                log().debug("reconcile {}: {}", short_id(label), done.error().message());
            }
        }
    });
}

}  // namespace

namespace {

// Takes in `count` objects, each part read by `read(at, n)` on the blocking thread that takes
// it in (anything a span of objects can be made of).
template <class Read>
asio::awaitable<std::expected<void, Error>> ingest_parts(HubRef hub, daemon::SessionRef session, Key32 label,
                                                         std::size_t count, Read read, Access access, bool retry) {
    using Out = std::expected<void, Error>;
    // An empty list succeeds at once, even without sessions, and starts no follow-up.
    if (count == 0) co_return Out{};
    if (!hub->sessions) co_return Out(std::unexpect, Error("the hub has no sessions"));
    // A space's objects go in parts, each in a hold of the core lock of its
    // own with a hop through the runtime between, so that a large batch
    // never shuts the core's other users out for long: each part is sized
    // by how long the last one held the lock. Identity logs go whole.
    bool whole = access.kind == Access::Kind::PairingLog || access.kind == Access::Kind::PersonLog;
    if (!whole) {
        // The inner block lets go of the core before the first co_await below.
        auto core = hub->core();
        whole = core->identity_label() == label || core->other_of_label(label).has_value();
    }
    IngestParts parts(count, whole);
    core::Ingested took;
    std::optional<Error> failed;
    while (const std::size_t n = parts.next()) {
        // The part starts after the objects already gone through: with 10 objects and 6 remaining,
        // at 4.
        const std::size_t at = count - parts.remaining();
        // The job has its own copy of read, and with it a share in the objects, so they stay alive
        // on the blocking thread.
        auto job = [hub, label, read, at, n, access]() {
            // Read and opened before the hold, which alone is timed.
            const auto objects = read(at, n);
            const std::span<const Bytes> part(objects);
            auto checked = hub->sessions->check(label, part, source_of(access));
            const auto start = Clock::now();
            auto in = hub->sessions->ingest(label, part, std::move(checked), source_of(access));
            return std::pair{std::move(in), Clock::now() - start};
        };
        // Each part is awaited before the next is cut, so parts go in one at a time and in order.
        auto ran = co_await hub->runtime.spawn_blocking(std::move(job));
        if (!ran) {
            failed = Error("the ingest did not run");
            break;
        }
        parts.took(n, ran->second);
        // A failing part ends the loop, but what earlier parts gathered in took is kept.
        if (!ran->first) {
            failed = ran->first.error();
            break;
        }
        core::Ingested& in = *ran->first;
        took.added.insert(took.added.end(), std::make_move_iterator(in.added.begin()),
                          std::make_move_iterator(in.added.end()));
        took.decoded += in.decoded;
        took.taken += in.taken;
        took.more = took.more || in.more;
    }
    // What earlier parts took in is told and followed up before a failure is returned.
    if (failed && took.decoded == 0) co_return Out(std::unexpect, std::move(*failed));
    // The core is reached through a temporary that lasts one statement, here and for the missing
    // logs, so it is not held while the news is passed on.
    const bool waiting = hub->core()->is_waiting(label);
    news::pass_on(*hub, label, took.taken, std::move(took.added), session->peer_key());
    std::vector<Key32> missing = hub->core()->missing_logs();
    for (const auto& l : missing) follow_up(hub, session, l, false);
    // The caller sets retry when no further batch is due that could bring what is waited for.
    if (waiting && retry) follow_up(hub, session, label, true);
    if (failed) co_return Out(std::unexpect, std::move(*failed));
    co_return Out{};
}

}  // namespace

asio::awaitable<std::expected<void, Error>> ingest_from(HubRef hub, daemon::SessionRef session, Key32 label,
                                                        std::vector<Bytes> objects, Access access, bool retry) {
    // The count must be read before the move empties the vector.
    const std::size_t count = objects.size();
    auto all = std::make_shared<const std::vector<Bytes>>(std::move(objects));
    // The span points into the shared vector, which the copy of all in this closure keeps alive
    // for as long as the job runs.
    auto read = [all](std::size_t at, std::size_t n) { return std::span(*all).subspan(at, n); };
    co_return co_await ingest_parts(std::move(hub), std::move(session), label, count, std::move(read), access, retry);
}

asio::awaitable<std::expected<void, Error>> ingest_from(HubRef hub, daemon::SessionRef session, Key32 label,
                                                        PackedObjects objects, Access access, bool retry) {
    const std::size_t count = objects.size();
    auto all = std::make_shared<const PackedObjects>(std::move(objects));
    // Runs on the blocking thread, so the objects of a part are made there and not all at once.
    auto read = [all](std::size_t at, std::size_t n) { return all->part(at, n); };
    co_return co_await ingest_parts(std::move(hub), std::move(session), label, count, std::move(read), access, retry);
}

asio::awaitable<std::expected<void, Error>> send_objects(daemon::SessionRef session, Key32 label,
                                                         std::vector<Bytes> objects) {
    using Out = std::expected<void, Error>;
    auto stream = open_sync(*session, velkaron_link::session::Priority::Interactive);
    if (!stream) co_return Out(std::unexpect, stream.error());
    // All objects travel in this one message; nothing here splits them, so the caller answers for
    // the size.
    Message m{label, velkaron_sync::message::Objects{std::move(objects)}};
    if (auto sent = co_await send(*stream, m); !sent) co_return sent;
    stream->finish();
    // Success is reported only after the flush, so a failure to deliver what was queued reaches
    // the caller.
    if (auto flushed = co_await stream->flush(); !flushed) co_return Out(std::unexpect, Error(flushed.error().display()));
    co_return Out{};
}

// ---------------------------------------------------------------- Fetcher

struct Fetcher::Shared {
    velkaron_platform::notify::Notify wake;
    // Set by Fetcher::end and read once per turn by the worker, which still works through what was
    // learnt before it stops.
    std::atomic<bool> ended{false};
    // Set, under the hub's spread lock, once the worker has left the
    // spread: what is learnt after that would name a holder nobody serves.
    bool left = false;
    // A finished batch on its way from its task to the worker. The serial finds its entry in
    // running, and expected is the very estimate added to in_flight, so the same amount can be
    // taken off again. The result starts as an error, so a batch never passes for a success by
    // default.
    struct Done {
        std::uint64_t serial = 0;
        std::vector<Key32> ids;
        std::uint64_t expected = 0;
        std::expected<PackedObjects, Error> result{std::unexpect, Error("not run")};
    };
    // Guards done, which batch tasks append to and the worker empties.
    std::mutex mutex;
    std::deque<Done> done;
};

namespace {

// The loop behind one Fetcher: it takes ids from the spread, runs batches side by side and takes
// in their results. The fields need no lock, because only the worker's own coroutine changes them;
// batch tasks work on copies and report through shared.
struct Worker {
    HubRef hub;
    daemon::SessionRef session;
    Key32 label{};
    Key32 peer{};
    Key32 spread_key{};
    Access access;
    std::shared_ptr<Fetcher::Shared> shared;
    std::uint64_t cap = 4;
    std::map<std::uint64_t, Task> running;
    std::uint64_t serial = 0;
    PackedObjects pending;
    // The ids of finished batches, whether or not the peer brought their objects; they are settled
    // after the next ingest.
    std::vector<Key32> done_ids;
    // The sum of the estimates of running batches, not of bytes really received.
    std::uint64_t in_flight = 0;
    std::uint64_t received_count = 0;
    std::uint64_t received_bytes = 0;

    void start_batch(std::vector<Key32> ids, std::uint64_t expected) {
        const std::uint64_t n = ++serial;
        in_flight += expected;
        // Copies for the task, which runs beside the worker and must not reach into its fields.
        auto s = shared;
        auto h = hub;
        auto se = session;
        const Key32 l = label;
        const Key32 p = peer;
        const Access a = access;
        const std::uint64_t c = cap;
        running.emplace(n, hub->runtime.spawn([s, h, se, l, p, a, c, n, ids, expected]() -> asio::awaitable<void> {
            Fetcher::Shared::Done d{n, ids, expected};
            const auto began = Clock::now();
            // An exception becomes a failed result, so a Done is still queued. Without it the
            // serial would stay in running and the worker would wait for it in vain.
            try {
                auto got = co_await fetch_kept<Packed>(h, se, l, ids, a);
                if (got) d.result = std::move(got->objects);
                else d.result = std::unexpected(std::move(got.error()));
            } catch (const std::exception& e) {
                d.result = std::unexpected(Error(std::string("a batch ended abnormally: ") + e.what()));
            }
            const std::uint64_t bytes = d.result ? d.result->bytes() : 0;
            // Reported before the batch is queued as done, so the worker's next fill already sees
            // the flow that this answer led to.
            h->sync->exchanges.answered(p, d.result.has_value(), bytes, Clock::now() - began,
                                        exchange::round_trip_of(*se), c);
            {
                std::lock_guard g(s->mutex);
                s->done.push_back(std::move(d));
            }
            s->wake.notify_one();
        }));
    }

    asio::awaitable<std::expected<void, Error>> ingest(bool retry) {
        // Both fields are emptied before the wait, so each object and id is handed on once. The
        // ids are settled after the ingest, whatever its result. With ids but no objects the
        // ingest returns at once and the ids are settled all the same.
        auto objects = std::exchange(pending, {});
        auto ids = std::exchange(done_ids, {});
        auto r = co_await ingest_from(hub, session, label, std::move(objects), access, retry);
        settle(*hub, label, spread_key, ids);
        co_return r;
    }

    void fill() {
        for (;;) {
            // Read anew on each pass, since finished batches change the flow.
            const auto [batch, depth] = hub->sync->exchanges.flow(peer, cap);
            if (running.size() >= depth) return;
            // Until something has arrived, an object is taken to be 4096 bytes.
            const std::uint64_t average = received_count ? received_bytes / received_count : 4096;
            // Keeps room for 256 average objects: at 4096 bytes that is 1 MiB, so no further batch
            // starts above 31 MiB. The check is skipped while nothing runs, so that one batch can
            // go ahead and the fetch cannot stall.
            if (!running.empty() && pending.bytes() + in_flight + 256 * average > MEMORY) return;
            std::vector<Key32> taken;
            {
                // The spread lock is released before the core is asked for, so the two are not
                // held together here.
                std::lock_guard g(hub->sync->spread_mutex);
                taken = hub->sync->spread.take(label, spread_key, static_cast<std::size_t>(batch));
            }
            if (taken.empty()) return;
            std::vector<Key32> held, asked;
            {
                auto core = hub->core();
                // An object may have come in another way since its id was learnt, so it is checked
                // again just before asking.
                for (const auto& id : taken) (core->has(label, id) ? held : asked).push_back(id);
            }
            // Ids already held are settled without asking the peer, and the loop goes on to take
            // others.
            if (!held.empty()) settle(*hub, label, spread_key, held);
            if (!asked.empty()) start_batch(std::move(asked), average * asked.size());
        }
    }

    void cancel_all() {
        for (auto& [n, t] : running) t.abort();
        running.clear();
    }

    // Each turn starts what it can, takes in finished batches and then picks one of these: wait
    // for a running batch, take in the remainder, leave, or wait for more ids. Every wake leads
    // back to the top, where all state is read again.
    asio::awaitable<std::expected<void, Error>> run() {
        for (;;) {
            // Read before fill on purpose. Ids learnt before the end was signalled are in the
            // spread by then, so a turn that sees the end also sees them.
            const bool ended = shared->ended.load();
            fill();
            std::deque<Fetcher::Shared::Done> finished;
            {
                std::lock_guard g(shared->mutex);
                // Swapping keeps the lock short and leaves it free during the ingests awaited
                // below.
                finished.swap(shared->done);
            }
            for (auto& d : finished) {
                running.erase(d.serial);
                // The min keeps the unsigned sum from wrapping below zero.
                in_flight -= std::min(in_flight, d.expected);
                done_ids.insert(done_ids.end(), d.ids.begin(), d.ids.end());
                // One failed batch ends the whole fetch. The other batches are aborted, what is
                // already pending is still taken in, and the batch's error is returned whatever
                // that ingest gives.
                if (!d.result) {
                    cancel_all();
                    (void)co_await ingest(true);
                    co_return std::unexpected(d.result.error());
                }
                received_count += d.result->size();
                received_bytes += d.result->bytes();
                if (pending.empty()) pending = std::move(*d.result);
                else pending.add(*d.result);
                // No retry here: missing parents may still come with later batches.
                if (pending.bytes() >= INGEST_AT) {
                    if (auto r = co_await ingest(false); !r) co_return r;
                }
            }
            // Finished batches have freed depth and perhaps memory, so fill runs again before any
            // wait.
            if (!finished.empty()) continue;
            if (!running.empty()) {
                co_await shared->wake.notified();
                continue;
            }
            // Nothing is running, so no new result would trigger an ingest and the remainder goes
            // in now, however small. Only after the end does it ask for a retry.
            if (!pending.empty() || !done_ids.empty()) {
                if (auto r = co_await ingest(ended); !r) co_return r;
                continue;
            }
            if (ended) {
                // After the end the worker stays while ids it could fetch are out with other
                // fetchers, as one of them may fail and give them back.
                bool waits = false;
                bool queued = false;
                {
                    std::lock_guard g(hub->sync->spread_mutex);
                    waits = hub->sync->spread.waits_on_others(label, spread_key);
                    // Another fetcher may have given an id back since this turn's fill.
                    queued = hub->sync->spread.queued(label, spread_key) > 0;
                }
                if (queued) continue;
                if (!waits) co_return std::expected<void, Error>{};
                (void)co_await velkaron_platform::timer::timeout(hub->sync->timing.fetch_poll(), shared->wake.notified());
                // The wait is bounded by fetch_poll, so the spread is looked at again even if
                // nothing wakes this worker.
                continue;
            }
            // Idle but not ended: learn or end wakes it.
            co_await shared->wake.notified();
        }
    }

    // Errors returned by run pass through here as well, so the batches are cancelled and the name
    // leaves the spread on success and failure alike.
    asio::awaitable<std::expected<void, Error>> main() {
        std::expected<void, Error> out = co_await run();
        cancel_all();
        std::size_t left = 0;
        {
            std::lock_guard g(hub->sync->spread_mutex);
            hub->sync->spread.leave(label, spread_key);
            // Set under the same hold as leave, so learn either adds its ids before the worker
            // leaves or sees the flag and adds none.
            shared->left = true;
            left = hub->sync->spread.len(label);
        }
        // The length covers the whole set, so ids still wanted by other fetchers keep this line
        // from being logged.
        if (out && left == 0) log().trace("reconcile {}: all fetched", short_id(label));
        co_return out;
    }
};

}  // namespace

// Without write access no worker is started; learn then ignores its ids and finish succeeds at
// once.
Fetcher Fetcher::start(HubRef hub, daemon::SessionRef session, const Key32& label, const Access& access) {
    Fetcher f;
    f.hub_ = hub;
    f.shared_ = std::make_shared<Shared>();
    f.label_ = label;
    f.peer_ = session->peer_key();
    f.spread_key_ = spread_key(f.peer_);
    const auto kind = kind_of(*hub, *session);
    f.capped_ = !own_like(kind);
    if (access.writes()) {
        {
            std::lock_guard g(hub->sync->spread_mutex);
            // Joined before the worker is spawned and before the caller gets the Fetcher, so the
            // first learn finds the name in the spread.
            hub->sync->spread.join(label, f.spread_key_);
        }
        auto w = std::make_shared<Worker>();
        w->hub = hub;
        w->session = session;
        w->label = label;
        w->peer = f.peer_;
        w->spread_key = f.spread_key_;
        w->access = access;
        w->shared = f.shared_;
        w->cap = (daemon::is<daemon::peer::Own>(kind) || daemon::is<daemon::peer::Contact>(kind)) ? 8 : 4;
        // The closure shares ownership of the Worker while main runs. The worker refers to the
        // shared state and not to the Fetcher, so the Fetcher can be moved freely.
        f.worker_ = hub->runtime.spawn([w]() { return w->main(); });
    }
    return f;
}

// A moved-from Fetcher has no shared state and must not signal. Otherwise the end is only
// signalled, and no result is waited for.
Fetcher::~Fetcher() {
    if (shared_) end();
}

void Fetcher::learn(std::vector<Key32> ids) {
    if (!worker_ || ids.empty()) return;
    if (capped_) {
        // With 65,000 learnt the room is 536, so 1000 offered ids are cut to the first 536. If 100
        // of those are already held, learned_ grows by 436 to 65,436: ids already held use up no
        // room.
        const std::uint64_t room = CAPPED_IDS - std::min(learned_, CAPPED_IDS);
        if (ids.size() > room) ids.resize(static_cast<std::size_t>(room));
    }
    std::vector<Key32> kept;
    {
        auto core = hub_->core();
        for (const auto& id : ids) {
            if (!core->has(label_, id)) kept.push_back(id);
        }
    }
    learned_ += kept.size();
    {
        std::lock_guard g(hub_->sync->spread_mutex);
        // The flag is read under the spread lock, the one it is set under; ids that come too late
        // are dropped.
        if (!shared_->left) hub_->sync->spread.learn(label_, spread_key_, std::move(kept));
    }
    shared_->wake.notify_one();
}

void Fetcher::end() {
    // The flag is set before the wake, so the woken worker finds it.
    shared_->ended.store(true);
    shared_->wake.notify_one();
}

// Signals the end, then waits until the worker has fetched what was learnt or failed. Clearing
// worker_ makes a second call return success without waiting.
asio::awaitable<std::expected<void, Error>> Fetcher::finish() {
    end();
    if (!worker_) co_return std::expected<void, Error>{};
    auto outcome = co_await worker_.join();
    worker_ = {};
    // This is the task itself failing; an error that the worker returned normally goes out through
    // the last line.
    if (!outcome) co_return std::unexpected(Error("the fetcher ended abnormally: " + outcome.error().message));
    co_return std::move(*outcome);
}

}  // namespace velkarond::net

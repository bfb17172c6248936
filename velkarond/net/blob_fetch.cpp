// The blob fetch: peers refreshed from the sessions, requests started as
// tasks, their outcomes handed to the scheduler, events handed out.

#include "velkarond/net/blob_fetch.hpp"

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/notify.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/blob_request.hpp"
#include "velkarond/net/fetcher.hpp"
#include "velkarond/net/inbox.hpp"

namespace velkarond::net {

using namespace std::chrono_literals;
using velkaron_sync::blob::BlobReply;

// Defined here so that the header can hold a pointer to it without including the inbox template.
struct BlobFetch::Inbox : net::Inbox<BlobDone> {};

namespace {

constexpr auto REFRESH = 500ms;
constexpr auto IDLE = 100ms;
// Lower bound of a wait: a deadline already past gives a negative duration, and without this the
// loop in next() would spin.
constexpr auto SOONEST = 5ms;
// Used when the scheduler names no deadline. It is no upper bound: a deadline 3 s away is waited
// for in full.
constexpr auto LONGEST = 1s;

// Hands a request task's outcome to the fetch exactly once: a task that
// ends without reporting (an exception, or dropped unrun) reports itself
// as ended abnormally when this goes.
class Report {
  public:
    // The abnormal outcome is stored up front, so there is something to deliver even if send() is
    // never reached.
    Report(std::shared_ptr<BlobFetch::Inbox> inbox, std::uint64_t number, const sched::Key32& peer)
        : once_(std::move(inbox),
                BlobDone{number, peer, std::unexpected(Error("the request task ended abnormally")), true}) {}
    void send(std::expected<std::vector<std::pair<BlobId, BlobBytes>>, Error> outcome) {
        once_.send([&](BlobDone& done) {
            done.outcome = std::move(outcome);
            done.abnormal = false;
        });
    }

  private:
    Once<BlobDone> once_;
};

// A silent peer on an open session must not hold the ids for ever: past
// the patience limit the request fails and its ids are asked elsewhere or
// given up.
asio::awaitable<void> request_task(Report report, daemon::SessionRef session, std::vector<BlobId> ids,
                                   velkaron_link::session::Priority priority, Duration limit) {
    // The ids are not moved here, because the reply is checked against them at the end.
    auto asking = blob_request(std::move(session), ids, priority);
    auto got = co_await velkaron_platform::timer::timeout(limit, std::move(asking));
    if (!got) {
        const auto secs = std::llround(std::chrono::duration<double>(limit).count());
        report.send(std::unexpected(Error("no reply within " + std::to_string(secs) + " s")));
        co_return;
    }
    // Two layers: the outer result tells whether the time limit was met, the inner one whether the
    // request itself worked.
    if (!*got) {
        report.send(std::unexpected(std::move(got->error())));
        co_return;
    }
    report.send(verified_asked(std::move(**got), ids));
}

}  // namespace

std::vector<std::pair<BlobId, BlobBytes>> verified_asked(BlobReply reply, const std::vector<BlobId>& ids) {
    std::unordered_set<BlobId, sched::KeyHash> asked(ids.begin(), ids.end());
    // What was not asked is not worth hashing.
    std::erase_if(reply.items, [&](const velkaron_sync::blob::BlobItem& item) { return !asked.contains(item.id); });
    auto items = BlobReply::verified(std::move(reply));
    // Erasing from the asked set lets an id through once: its second copy finds nothing to erase
    // and is dropped. This runs after the hash check, so a damaged copy placed ahead of a good one
    // does not use up the id.
    std::erase_if(items, [&](const auto& item) { return asked.erase(item.first) == 0; });
    return items;
}

BlobFetch::BlobFetch(std::shared_ptr<daemon::Daemon> hub, velkaron_link::session::Priority priority)
    : hub_(std::move(hub)), priority_(priority), inbox_(std::make_shared<Inbox>()) {}

// An aborted task may still report after this object is gone; its Report shares ownership of the
// inbox, so the outcome has somewhere to go.
BlobFetch::~BlobFetch() {
    for (auto& [_, task] : running_) task.abort();
}

// Requires a queued event; front() on an empty deque is undefined.
BlobEvent BlobFetch::pop() {
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Each turn hands out queued events before looking at the stop flag, so what has already arrived
// is still delivered. Otherwise it starts due requests, then takes one outcome or waits.
asio::awaitable<std::optional<BlobEvent>> BlobFetch::next() {
    for (;;) {
        if (!events_.empty()) co_return pop();
        if (hub_->stopping.get()) co_return std::nullopt;
        start_requests();
        // Looked at again because start_requests can itself queue a GivenUp event.
        if (!events_.empty()) co_return pop();
        if (!running_.empty()) {
            if (auto d = inbox_->take()) {
                done(std::move(*d));
                continue;
            }
            const auto now = sched::Clock::now();
            const auto deadline = sched_.next_deadline();
            auto wait = deadline ? *deadline - now : sched::Duration(LONGEST);
            // Whether the wait ends by a notification or by time does not matter: the next turn
            // checks the inbox and the scheduler afresh.
            wait = std::max<sched::Duration>(wait, SOONEST);
            auto woken = inbox_->ready.notified();
            (void)co_await velkaron_platform::timer::timeout(wait, std::move(woken));
            continue;
        }
        if (sched_.requests_out() > 0 || sched_.wanted() > 0) {
            // Work remains but no task is running. Clearing the time makes the next turn refresh
            // the peers after IDLE instead of waiting out REFRESH, so a newly connected device is
            // used sooner.
            refreshed_.reset();
            co_await velkaron_platform::timer::sleep(IDLE);
            continue;
        }
        co_return std::nullopt;
    }
}

void BlobFetch::refresh(sched::Instant now) {
    refreshed_ = now;
    std::vector<daemon::SessionRef> sessions;
    if (hub_->sessions) {
        sessions = hub_->sessions->own_sessions();
        if (person_) {
            auto theirs = hub_->sessions->sessions_of(*person_);
            log().debug("fetching from {} of {}'s devices too", theirs.size(), short_id(*person_));
            sessions.insert(sessions.end(), theirs.begin(), theirs.end());
        }
    }
    std::vector<sched::Key32> keys;
    keys.reserve(sessions.size());
    // Rebuilt from nothing, so closed sessions drop out. If one peer key appears twice, the later
    // session is the one used.
    sessions_.clear();
    for (const auto& s : sessions) {
        keys.push_back(s->peer_key());
        sessions_[s->peer_key()] = s;
    }
    // The statistics live in the hub, where done() stores them, so a fetch starts from what
    // earlier ones measured.
    const auto peers = hub_->blob_stats.of_all(keys);
    sched_.set_peers(peers);
}

void BlobFetch::start_task(sched::Request request, const daemon::SessionRef& session) {
    const Duration limit = patience(*hub_, *session);
    // Made before the task is spawned, so that a task dropped unrun still reports and its request
    // does not stay open.
    Report report(inbox_, request.number, request.peer);
    auto task = [report = std::move(report), session, ids = std::move(request.ids), priority = priority_,
                 limit]() mutable {
        // Everything is passed by value, so the coroutine owns its data and does not depend on
        // this lambda staying alive.
        return request_task(std::move(report), session, std::move(ids), priority, limit);
    };
    // The ids have been moved out of the request by now, but its number is still valid.
    running_.emplace(request.number, hub_->runtime.spawn(std::move(task)).abort_handle());
}

void BlobFetch::start_requests() {
    auto now = sched::Clock::now();
    if (!refreshed_ || now - *refreshed_ >= REFRESH) refresh(now);
    for (auto& r : sched_.poll(now)) {
        const auto s = sessions_.find(r.peer);
        // The session went away since the scheduler last heard of this peer. Failing the request
        // at once releases its ids without waiting for a time limit.
        if (s == sessions_.end()) {
            sched_.failed(r.number, now);
            continue;
        }
        if (r.slow) log().debug("asking {} too for {} objects (slow request)", short_id(r.peer), r.ids.size());
        start_task(std::move(r), s->second);
    }
    now = sched::Clock::now();
    // The entry leaves running_ before the request is finished, so a late report from the aborted
    // task is recognised in done() and ignored.
    for (const auto number : sched_.moot()) {
        if (const auto t = running_.find(number); t != running_.end()) {
            t->second.abort();
            running_.erase(t);
        }
        (void)sched_.finish(number, now);
    }
    if (auto lost = sched_.take_unreachable(); !lost.empty()) events_.push_back(GivenUp{std::move(lost)});
}

void BlobFetch::done(BlobDone d) {
    // A task cancelled as moot has been finished already.
    if (running_.erase(d.number) == 0) return;
    const auto now = sched::Clock::now();
    std::uint64_t total = 0;
    if (d.outcome) {
        auto& items = *d.outcome;
        // Counts every verified item that was asked, also those the scheduler turns down below,
        // since their bytes were transferred all the same.
        for (const auto& item : items) total += item.second.size();
        std::vector<BlobId> ids;
        ids.reserve(items.size());
        for (const auto& item : items) ids.push_back(item.first);
        const auto accepted = sched_.reply(d.number, ids, total, now);
        const std::unordered_set<BlobId, sched::KeyHash> taken(accepted.begin(), accepted.end());
        Fetched fetched;
        for (auto& item : items) {
            // An id the scheduler did not accept is left out of the event. If none was accepted,
            // no event is queued.
            if (taken.contains(item.first)) fetched.objects.push_back(std::move(item));
        }
        if (!fetched.objects.empty()) events_.push_back(std::move(fetched));
    } else {
        if (d.abnormal) {
            log().debug("blob request task: {}", d.outcome.error().message());
        } else {
            log().debug("blob request to {}: {}", short_id(d.peer), d.outcome.error().message());
        }
        sched_.failed(d.number, now);
    }
    // Runs after failures too, then with a total of 0 bytes.
    if (const auto stats = sched_.stats(d.peer)) hub_->blob_stats.store(d.peer, *stats, total);
}

}  // namespace velkarond::net

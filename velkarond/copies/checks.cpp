// The copy checks' plan, round task and single check.

#include "velkarond/copies/checks.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/beat.hpp"
#include "platform/channel.hpp"
#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "velkarond/fetch/wanted.hpp"
#include "velkarond/following/source.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/clock.hpp"

namespace velkarond::copies {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A value that changes whenever the held space's state or entries do.
std::uint64_t stamp_of(const core::Holder& holder) { return holder.changes * 1'000'003 + holder.ids.size(); }

}  // namespace

// Collects under one core handle everything a round needs, so the round can work on from the copy.
// A missing piece gives none, and the round then does nothing until a later tick tries again.
std::optional<Plan> plan(daemon::Daemon& hub) {
    Plan p;
    p.keeps_all = hub.config()->retention != "on-demand";
    p.own = hub.keys->device.signing.public_key();
    auto core = hub.core();
    const auto files = core->files_id();
    if (!files) return std::nullopt;
    const auto held = core->holders.find(*files);
    if (held == core->holders.end()) return std::nullopt;
    p.files = *files;
    p.stamp = stamp_of(held->second);
    if (!core->identity) return std::nullopt;
    const auto state = core->identity->log.state();
    p.names = core->device_names();
    const core::Holder* account = core->account();
    if (!account || !account->space) return std::nullopt;
    for (const auto& record : velkaron_space::account::spaces(account->space->state())) {
        if (record.space != p.files) continue;
        for (const auto& placement : record.placements) {
            // This device is judged from its own store instead, and an on-demand placement
            // promises no full copy, so neither counts as a holder.
            if (placement.device == p.own || placement.mode.how == velkaron_space::account::Mode::How::on_demand) continue;
            const auto key = state->keys.find(placement.device);
            // Sessions are found by link key, so a device without one in the identity could never
            // be matched to a session.
            if (key == state->keys.end() || !key->second.link) continue;
            // A device can turn up in more than one placement; it is listed once, so that a round
            // does not start two checks of it.
            if (std::ranges::find(p.holders, placement.device, &std::pair<Key32, Key32>::first) != p.holders.end()) continue;
            p.holders.emplace_back(placement.device, key->second.link->x25519());
        }
    }
    return p;
}

std::string not_within(Clock::duration limit) {
    const double seconds = std::chrono::duration<double>(limit).count();
    // Rounds to whole seconds, with halves going to the even number in the default rounding mode:
    // 3.6 s reads "4 s" and 2.5 s reads "2 s".
    return "not within " + std::to_string(static_cast<long long>(std::nearbyint(seconds))) +
           " s, what it is expected to take";
}

// Sends the ids of the asked pieces and judges what comes back. A closed session gives none, which
// says nothing about the holder; a timeout or an error on a session still open gives Unanswered,
// which counts as a missed check.
asio::awaitable<std::optional<Outcome>> check_one(Ask ask, daemon::SessionRef session, std::vector<Asked> asked,
                                                  Clock::duration limit) {
    std::vector<ObjectId> ids;
    for (const auto& a : asked) ids.push_back(a.id);
    if (!ask) co_return Outcome::unanswered("this device cannot ask for pieces yet");
    auto request = ask(session, std::move(ids));
    auto reply = co_await velkaron_platform::timer::timeout(limit, std::move(request));
    // Two layers to unwrap: the outer one is empty when the limit ran out, the inner one holds the
    // request's own error.
    if (!reply) {
        if (session->is_closed()) co_return std::nullopt;
        co_return Outcome::unanswered(not_within(limit));
    }
    if (!*reply) {
        if (session->is_closed()) co_return std::nullopt;
        co_return Outcome::unanswered(reply->error().message());
    }
    co_return judge(asked, **reply, false);
}

namespace {

// What a check hands back to the round task.
struct Finished {
    Key32 device{};
    std::uint64_t start = 0;
    // None when the session closed during the check.
    std::optional<Outcome> outcome;
    // The check ended abnormally: only its running marks are cleared.
    bool broken = false;
};

// What the blocking step hands back: the pool and generator it was lent, the pieces to ask of each
// due device, and the verdict on this device's own copy if one was made.
struct Round {
    Pool pool;
    Rng rng;
    std::vector<std::pair<Key32, std::vector<Asked>>> asked;
    std::optional<Outcome> own;
};

// The state of the round task. One coroutine, run, touches these members; the spawned checks get
// copies and report through the channel, so the members need no lock.
class Rounds {
  public:
    // Members are initialised in the order of their declaration: tracker_ reads hub_, and rules_
    // reads tracker_. Reordering the fields below would break this.
    Rounds(HubRef hub, Checking checking)
        : hub_(std::move(hub)), checking_(std::move(checking)), tracker_(hub_->copy_tracker),
          rules_(tracker_->rules()) {}

    asio::awaitable<void> run() {
        auto [sender, receiver] = velkaron_platform::channel::unbounded<Finished>();
        done_ = std::move(sender);
        auto stop = hub_->stopping.subscribe();
        // Ticks come at a quarter of the check interval, held between 200 ms and 15 s: an interval
        // of 2000 ms ticks every 500 ms, one of 400 ms every 200 ms. A device falling due is thus
        // noticed well within an interval when the interval is long enough for the lower bound not
        // to apply.
        const auto period = std::chrono::milliseconds(std::clamp<std::uint64_t>(rules_.interval_ms / 4, 200, 15'000));
        // The first tick is due at once, so the first round runs without waiting a period.
        auto next_tick = Clock::now();
        for (;;) {
            // The branches ready now, one chosen at random; else the first to come.
            enum Branch { Tick, Check, Stop, None };
            std::vector<Branch> ready;
            if (Clock::now() >= next_tick) ready.push_back(Tick);
            std::optional<Finished> finished;
            if (!in_flight_.empty()) {
                if (auto r = receiver.try_recv()) {
                    finished = std::move(*r);
                    ready.push_back(Check);
                }
            }
            if (stop.has_changed()) ready.push_back(Stop);
            Branch chosen = None;
            if (!ready.empty()) {
                // A random choice keeps a steady flow of finished checks from holding back the
                // tick or the stop.
                chosen = ready[rng_.next() % ready.size()];
            } else {
                // Quiet waits: the two that lose a tick would each unwind
                // as an exception.
                auto woke = co_await velkaron_platform::race::first(velkaron_platform::timer::quiet_sleep_until(next_tick),
                                                                    receiver.quiet_recv(), stop.quiet_changed());
                if (woke.index() == 0) {
                    chosen = Tick;
                } else if (woke.index() == 1) {
                    auto& got = std::get<1>(woke);
                    if (!got || !*got) co_return;
                    finished = std::move(**got);
                    chosen = Check;
                } else {
                    chosen = Stop;
                }
            }
            if (chosen == Check) {
                on_finished(std::move(*finished));
                continue;
            }
            // A result already taken from the channel is recorded even when another branch was
            // chosen; otherwise it would be lost and its device would stay marked as in flight.
            if (finished) on_finished(std::move(*finished));
            if (chosen == Tick) {
                // On the period's beat, which the daemon's other loops keep
                // too: an idle daemon wakes once for all of them.
                next_tick = velkaron_platform::timer::next_beat(std::max(next_tick, Clock::now()), period);
            } else {
                (void)stop.get_and_update();
            }
            // Reached after a tick as well as after a stop signal, so a stop is honoured whichever
            // branch won. A change that leaves the flag false falls through to a round.
            if (hub_->stopping.get()) {
                tracker_->save();
                co_return;
            }
            co_await round();
        }
    }

  private:
    void on_finished(Finished f) {
        // Frees the device for later rounds, also after a broken check.
        in_flight_.erase(f.device);
        if (!f.broken) {
            // Draws a new spread for the device's next interval: with uniform() between 0 and 1
            // the factor lies between 0.8 and 1.2, so holders checked together drift apart. A
            // broken check keeps the old factor.
            factors_[f.device] = 0.8 + 0.4 * rng_.uniform();
            if (f.outcome) {
                log().debug("copy check of {}: {}", velkaron_space::account::short_key(f.device), f.outcome->debug());
            }
        }
        tracker_->finish(f.device, f.start, f.broken ? std::nullopt : f.outcome);
        tracker_->save();
    }

    // One round: find the holders that are due and have a session, sample pieces for them off the
    // event loop, then spawn one check for each. It does not wait for the checks; their results
    // come back to run.
    asio::awaitable<void> round() {
        auto p = plan(*hub_);
        if (!p || !hub_->net || !hub_->net->objects) co_return;
        const std::uint64_t now = core::now_ms();
        std::map<Key32, daemon::SessionRef> by_link;
        if (hub_->sessions) {
            for (auto& s : hub_->sessions->own_sessions()) by_link[s->peer_key()] = s;
        }
        std::vector<std::pair<Key32, daemon::SessionRef>> due;
        for (const auto& [device, link] : p->holders) {
            // At most one check of a device runs at a time.
            if (in_flight_.contains(device)) continue;
            const auto session = by_link.find(link);
            if (session == by_link.end()) continue;
            const auto factor = factors_.find(device);
            // A device not yet checked by this task has no factor and uses the plain interval.
            if (!tracker_->due(device, now, factor == factors_.end() ? 1.0 : factor->second)) continue;
            due.emplace_back(device, session->second);
        }
        const bool own_due = p->keeps_all && now >= next_own_;

        std::vector<Key32> due_keys;
        for (const auto& [device, session] : due) due_keys.push_back(device);
        auto store = hub_->net->objects;
        // Store reads and sampling may block, so they run on a blocking thread. The step owns all
        // it uses: the pool is moved in and the generator copied, and both must be put back
        // afterwards.
        auto step = [hub = hub_, store, pool = std::move(pool_), rng = rng_, due_keys, files = p->files,
                     stamp = p->stamp, now, rules = rules_, own_due]() mutable {
            // The references are rebuilt only when the space or its stamp changed. If they cannot
            // be read now, the source stays as it was and the next round tries again.
            if (!pool.source || pool.source->files != files || pool.source->stamp != stamp) {
                std::optional<std::vector<BlobRef>> refs;
                {
                    auto core = hub->core();
                    const auto held = core->holders.find(files);
                    if (held != core->holders.end() && held->second.space) refs = fetch::current_refs(*held->second.space);
                }
                if (refs) {
                    pool.set_refs(std::move(*refs), now, *store);
                    pool.source = Pool::Source{files, stamp};
                }
            }
            pool.select(now, rules.min_age_ms);
            Round out;
            // Each due device gets its own sample, so holders are not all asked for the same
            // pieces by design.
            for (const auto& key : due_keys) out.asked.emplace_back(key, pool.sample(rules.pieces, rng, *store));
            if (own_due) {
                auto asked = pool.sample(rules.pieces, rng, *store);
                // With nothing to sample there is no own verdict, and next_own_ stays put, so the
                // next round tries again.
                if (!asked.empty()) {
                    std::vector<BlobItem> items;
                    for (const auto& a : asked) {
                        auto got = store->get(a.id);
                        // A failed read and an absent piece both become an item without bytes.
                        items.push_back({a.id, got && *got ? std::optional<std::vector<std::uint8_t>>(std::move(**got)) : std::nullopt});
                    }
                    out.own = judge(asked, items, true);
                }
            }
            out.pool = std::move(pool);
            out.rng = rng;
            return out;
        };
        auto stepped = co_await hub_->runtime.spawn_blocking(std::move(step));
        if (!stepped) {
            // The pool was moved into the failed step, so pool and generator start afresh. The
            // empty pool has no source, which makes the next round rebuild the references.
            log().warn("copy check round failed; starting over");
            pool_ = Pool{};
            rng_ = Rng::seeded();
            co_return;
        }
        pool_ = std::move(stepped->pool);
        // Carries the draws made in the step forward; with the old state the next round would
        // repeat them.
        rng_ = stepped->rng;
        tracker_->set_view(View{p->holders, p->names, p->own, p->keeps_all, pool_.refs().size(), pool_.eligible()});
        if (stepped->own) {
            if (stepped->own->kind == Outcome::Kind::Failed) log().debug("own copy check: {}", stepped->own->text);
            tracker_->finish(p->own, now, stepped->own);
            next_own_ = now + rules_.interval_ms;
        }
        for (auto& [device, asked] : stepped->asked) {
            const auto found = std::ranges::find(due, device, &std::pair<Key32, daemon::SessionRef>::first);
            if (found == due.end()) continue;
            // Marked before the spawn; on_finished takes the mark away.
            in_flight_.insert(device);
            tracker_->begin(device);
            const auto stats = checking_.stats ? checking_.stats(found->second->peer_key()) : sched::PeerStats{};
            const auto limit = stats.expect(asked.size());
            // The task captures values only, never this, so it does not depend on the Rounds
            // object staying alive.
            hub_->runtime.spawn([ask = checking_.ask, session = found->second, device, asked = std::move(asked), limit,
                                 done = *done_]() mutable -> asio::awaitable<void> {
                const std::uint64_t start = core::now_ms();
                Finished f{device, start, std::nullopt, false};
                // Whatever is thrown is turned into a broken result, so a message is still sent.
                // Without one the device would stay in in_flight_ and not be checked again.
                try {
                    f.outcome = co_await check_one(std::move(ask), std::move(session), std::move(asked), limit);
                } catch (...) {
                    f.broken = true;
                }
                (void)done.send(std::move(f));
            });
        }
        tracker_->save();
    }

    HubRef hub_;
    Checking checking_;
    std::shared_ptr<Tracker> tracker_;
    Rules rules_;
    Pool pool_;
    Rng rng_ = Rng::seeded();
    std::map<Key32, double> factors_;
    std::set<Key32> in_flight_;
    // Zero makes the own check due in the first round of a device that keeps everything.
    std::uint64_t next_own_ = 0;
    // Set at the start of run, before any round dereferences it.
    std::optional<velkaron_platform::channel::UnboundedSender<Finished>> done_;
};

}  // namespace

void start(const HubRef& hub, Checking checking) {
    if (!checking.ask) checking.ask = following::ask_blobs;
    // The round task holds the hub, so the statistics outlive every call.
    if (!checking.stats)
        checking.stats = [stats = &hub->blob_stats](const Key32& peer) { return stats->of(peer); };
    // Has to come before the spawn, since the Rounds constructor takes the tracker and calls
    // rules() on it.
    if (!hub->copy_tracker) {
        hub->copy_tracker = Tracker::load(hub->paths.data_dir / "copies.json", Rules::from_env());
    }
    hub->runtime.spawn([hub, checking = std::move(checking)]() mutable -> asio::awaitable<void> {
        // Lives in this coroutine's frame, so it outlasts every suspension of run.
        Rounds rounds(hub, std::move(checking));
        co_await rounds.run();
    });
}

}  // namespace velkarond::copies

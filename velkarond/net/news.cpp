// Telling peers of new objects, and passing on what arrived new here.

#include "velkarond/net/news.hpp"

#include <algorithm>
#include <numeric>

#include "crypto/derive.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/net_messages.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::news {

using net::Message;

namespace {

spdlog::logger& log() { return logger("velkarond::news"); }

std::size_t total_bytes(const std::vector<Bytes>& objects) {
    return std::accumulate(objects.begin(), objects.end(), std::size_t{0},
                           [](std::size_t n, const Bytes& o) { return n + o.size(); });
}

unsigned __int128 now_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return n < 0 ? 0 : static_cast<unsigned __int128>(n);
}

}  // namespace

// Merges one arrival into what is gathered for a set. When the count and the number of objects
// handed over differ, `incomplete` stays set for the whole gathering, and `pass_on` then tells
// only the heads.
void News::add(std::uint64_t count, std::vector<Bytes> more, const Key32& sender) {
    if (count != more.size()) incomplete = true;
    for (auto& o : more) objects.push_back(std::move(o));
    // Compared with the last sender, but `several` never goes back: senders A, B, A leave it true
    // although `from` is A again.
    if (from && *from != sender) several = true;
    from = sender;
}

std::set<Key32> News::told_all() const {
    // A lone sender already has all that was gathered. With two senders, either may lack what the
    // other sent, so nobody is left out.
    if (from && !several) return {*from};
    return {};
}

// Once `heads_only` is set it stays set until `tell` swaps in a fresh `Waiting`, and the objects
// are dropped, so the list holds at most WAITING_BYTES after a call.
void Waiting::add(const std::vector<Bytes>& more) {
    if (more.empty()) heads_only = true;
    if (!heads_only) {
        objects.insert(objects.end(), more.begin(), more.end());
        if (total_bytes(objects) > WAITING_BYTES) heads_only = true;
    }
    if (heads_only) objects.clear();
}

std::vector<std::vector<Bytes>> Waiting::notices() && {
    std::vector<std::vector<Bytes>> out;
    if (heads_only) {
        out.emplace_back();
        return out;
    }
    std::size_t run = 0;
    for (auto& o : objects) {
        // Sizes 500, 300, 200 and 1000 give runs of 800, 200 and 1000: adding 200 to 800 would
        // pass 900. The last is too large inline, so `notice_message` sends the heads for it.
        if (out.empty() || run + o.size() > INLINE_BYTES) {
            out.emplace_back();
            run = 0;
        }
        run += o.size();
        out.back().push_back(std::move(o));
    }
    return out;
}

std::vector<daemon::SessionRef> choose(std::vector<daemon::SessionRef> candidates, unsigned __int128 now) {
    // Few enough candidates are returned in their given order; with more, the hash mixes in the
    // time so that the chosen eight can change from call to call.
    if (candidates.size() <= TOLD_PER_NOTIFY) return candidates;
    std::array<std::uint8_t, 16> time{};
    for (std::size_t i = 0; i < 16; ++i) time[i] = static_cast<std::uint8_t>(now >> (8 * i));
    std::vector<std::pair<Key32, daemon::SessionRef>> keyed;
    keyed.reserve(candidates.size());
    for (auto& s : candidates) {
        const auto peer = s->peer_key();
        keyed.emplace_back(velkaron_crypto::derive::hash_parts({time, peer}), std::move(s));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<daemon::SessionRef> out;
    for (std::size_t i = 0; i < TOLD_PER_NOTIFY; ++i) out.push_back(std::move(keyed[i].second));
    return out;
}

namespace {

// The notice to one peer, then each that waited for it, until none waits.
asio::awaitable<void> tell(std::weak_ptr<daemon::Daemon> weak, daemon::SessionRef session, Key32 label,
                           std::vector<Key32> heads, std::shared_ptr<const std::vector<Bytes>> objects) {
    // The session's address and the label together name one entry in `telling`, so notices of
    // different sets to one peer do not wait for each other.
    const std::pair<const void*, Key32> key{session.get(), label};
    // Whatever ends this task (a stop that drops it too), the next news to
    // the peer is not left waiting for it.
    struct Leave {
        std::weak_ptr<daemon::Daemon> weak;
        std::pair<const void*, Key32> key;
        bool left = false;
        ~Leave() {
            // When the loop has erased the entry itself, `notify` may since have made a new one
            // under the same key for another task, which must not be erased here.
            if (left) return;
            if (const auto hub = weak.lock(); hub && hub->sync) {
                std::lock_guard g(hub->sync->news_mutex);
                hub->sync->telling.erase(key);
            }
        }
    } leave{weak, key};
    co_await net::notice(session, label, std::move(heads), std::move(objects));
    for (;;) {
        const auto hub = weak.lock();
        if (!hub || !hub->sync) co_return;
        Waiting next;
        {
            std::lock_guard g(hub->sync->news_mutex);
            const auto it = hub->sync->telling.find(key);
            if (it == hub->sync->telling.end()) co_return;
            // Looking for waiting news and erasing the entry happen under one hold of the lock:
            // news added before is seen here, and news after it finds no entry and starts a new
            // task.
            if (!it->second.any()) {
                hub->sync->telling.erase(it);
                leave.left = true;
                co_return;
            }
            // The entry stays, emptied, while these notices go out, so news arriving meanwhile
            // still waits for the next turn.
            next = std::exchange(it->second, Waiting{});
        }
        heads = hub->core()->heads(label);
        for (auto& run : std::move(next).notices())
            co_await net::notice(session, label, heads, std::make_shared<const std::vector<Bytes>>(std::move(run)));
    }
}

}  // namespace

void notify(daemon::Daemon& hub, const Key32& label, std::vector<Bytes> objects, const std::set<Key32>& leave_out) {
    if (!hub.sessions) return;
    std::vector<daemon::SessionRef> candidates;
    for (auto& s : hub.sessions->own_sessions()) {
        if (!leave_out.contains(s->peer_key())) candidates.push_back(std::move(s));
    }
    for (auto& s : hub.sessions->contact_sessions(label)) {
        if (!leave_out.contains(s->peer_key())) candidates.push_back(std::move(s));
    }
    // The choice comes before the look at `telling`, so a peer that is already being told still
    // takes one of the eight places.
    candidates = choose(std::move(candidates), now_ns());
    if (candidates.empty()) return;
    if (hub.sync) {
        std::lock_guard g(hub.sync->news_mutex);
        // The test also acts: a peer without an entry gets one and stays in the list for a task of
        // its own, while for a peer with one the news is added to what waits and the peer is
        // removed.
        std::erase_if(candidates, [&](const daemon::SessionRef& s) {
            const auto under_way = hub.sync->telling.find({s.get(), label});
            if (under_way == hub.sync->telling.end()) {
                hub.sync->telling.try_emplace({s.get(), label});
                return false;
            }
            under_way->second.add(objects);
            return true;
        });
        if (candidates.empty()) return;
    }
    std::vector<Key32> heads = hub.core()->heads(label);
    auto shared = std::make_shared<const std::vector<Bytes>>(std::move(objects));
    std::weak_ptr<daemon::Daemon> weak = hub.weak_from_this();
    for (auto& s : candidates) {
        (void)hub.runtime.spawn([weak, s, label, heads, shared]() { return tell(weak, s, label, heads, shared); });
    }
}

void pass_on(daemon::Daemon& hub, const Key32& label, std::uint64_t count, std::vector<Bytes> objects,
             const Key32& from) {
    // Nothing new here means nothing to pass on, which is what ends the spread between peers.
    if (count == 0 || !hub.sync) return;
    if (hub.sessions) {
        if (auto kind = hub.sessions->session_kind(from)) {
            if (const auto* sender = std::get_if<daemon::peer::Contact>(&*kind)) {
                std::vector<Key32> sharing;
                for (const auto& s : hub.sessions->contact_sessions(label)) {
                    if (auto sk = hub.sessions->session_kind(s->peer_key())) {
                        const auto* c = std::get_if<daemon::peer::Contact>(&*sk);
                        if (c && c->person != sender->person) sharing.push_back(c->person);
                    }
                }
                if (!sharing.empty()) {
                    auto core = hub.core();
                    for (const auto& person : sharing) core->note_relayed(label, sender->person, person);
                }
            }
        }
    }
    bool had = false;
    {
        std::lock_guard g(hub.sync->news_mutex);
        auto [it, made] = hub.sync->news.try_emplace(label);
        had = !made;
        it->second.add(count, std::move(objects), from);
    }
    // An entry was there, so a task already gathers for this label and will take this news with
    // it.
    if (had) return;
    const bool own_log = hub.core()->identity_label() == label;
    std::weak_ptr<daemon::Daemon> weak = hub.weak_from_this();
    const auto wait = hub.sync->timing.gather();
    (void)hub.runtime.spawn([weak, label, own_log, wait]() -> asio::awaitable<void> {
        // The identity log is not held back; for other sets, news arriving during the sleep joins
        // the same entry.
        if (!own_log) co_await velkaron_platform::timer::sleep(wait);
        auto h = weak.lock();
        if (!h) co_return;
        std::optional<News> taken;
        {
            std::lock_guard g(h->sync->news_mutex);
            if (auto it = h->sync->news.find(label); it != h->sync->news.end()) {
                taken = std::move(it->second);
                // Erased under the same lock as it is taken, so the next arrival makes a new entry
                // and its own task.
                h->sync->news.erase(it);
            }
        }
        if (!taken) co_return;
        auto leave_out = taken->told_all();
        std::vector<Bytes> objects;
        // Left empty, the list makes `notify` tell the heads, by which peers find the objects not
        // gathered.
        if (!taken->incomplete) objects = std::move(taken->objects);
        notify(*h, label, std::move(objects), leave_out);
    });
}

namespace {

class HubNews final : public daemon::News {
  public:
    void notify(daemon::Daemon& hub, const Key32& label, std::vector<Bytes> entries,
                const std::set<Key32>& leave_out) override {
        // Qualified because a bare `notify` would find this method and call it again without end.
        news::notify(hub, label, std::move(entries), leave_out);
    }
};

}  // namespace

Message notice_message(const Key32& label, std::vector<Key32> heads, const std::vector<Bytes>& objects) {
    // Three objects of 300 bytes go inline, as 900 is still allowed; one byte more and the heads
    // go instead.
    if (!objects.empty() && total_bytes(objects) <= INLINE_BYTES) return Message{label, velkaron_sync::message::Objects{objects}};
    return Message{label, velkaron_sync::message::IdList{std::move(heads)}};
}

std::shared_ptr<daemon::News> service() { return std::make_shared<HubNews>(); }

}  // namespace velkarond::news

namespace velkarond::net {

asio::awaitable<void> notice(daemon::SessionRef session, Key32 label, std::vector<Key32> heads,
                             std::shared_ptr<const std::vector<Bytes>> objects) {
    const Message m = news::notice_message(label, std::move(heads), *objects);
    auto stream = open_sync(*session, velkaron_link::session::Priority::Interactive);
    if (!stream) {
        news::log().debug("notice to {}: {}", short_id(session->peer_key()), stream.error().message());
        co_return;
    }
    auto sent = co_await send(*stream, m);
    if (!sent) {
        news::log().debug("notice to {}: {}", short_id(session->peer_key()), sent.error().message());
        co_return;
    }
    stream->finish();
    (void)co_await stream->flush();
}

}  // namespace velkarond::net

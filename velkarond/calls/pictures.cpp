/*
 * Routes the picture frames of a group call from the asks of link peers and the window of this
 * device's client. An arriving frame passes the replay check, then renews two records: when its
 * level last came and through which link its source came. The first record decides between large
 * and small pictures, the second where level asks and key requests go next. Asks and window are
 * merged into one list per link, which is said again when it changes. No lock is taken here, so
 * calls must not overlap.
 */
#include "velkarond/calls/pictures.hpp"

#include <algorithm>

namespace velkarond::pictures {

namespace pictures_state {

using namespace std::chrono_literals;
using mesh::age;

constexpr auto ask_life = 6s;
constexpr auto route_life = 12s;
constexpr auto level_fresh = 1s;
constexpr auto key_hold = 1s;

}  // namespace pictures_state

void Pictures::set_window(const Id& source, std::uint8_t level) {
    if (level == 0) {
        window.erase(source);
        return;
    }
    // With 64 sources held a new one is ignored, while a source already in the window can still
    // change its level.
    if (window.size() >= window_size && !window.contains(source)) return;
    window[source] = level == 1 ? 1 : 2;
}

// The list replaces the peer's earlier ask whole, so a source left out of it is no longer wanted.
// Entries (A, 1) and (A, 2) merge into the set 3 for A. An unchanged list still matters: it
// restarts the ask's six seconds.
void Pictures::on_levels(const LinkKey& peer, const std::vector<Entry>& entries, Instant now) {
    std::map<Id, Levels> wants;
    for (const auto& e : entries) {
        if (e.level == 0) continue;
        wants[e.id] |= e.level == 1 ? 1 : 2;
    }
    if (wants.empty()) {
        asks.erase(peer);
        return;
    }
    asks[peer] = {std::move(wants), now};
}

// Matching and wanted() do not look at an ask's age, so a lapsed ask counts until this has run.
void Pictures::expire(Instant now) {
    std::erase_if(asks, [&](const auto& e) { return pictures_state::age(now, e.second.at) >= pictures_state::ask_life; });
}

void Pictures::came(const Id& source, const LinkKey& peer, Instant now) {
    came_through[source] = {peer, now};
}

bool Pictures::admit(const LinkKey& peer, Instant now) {
    auto [it, made] = rates.try_emplace(peer, Rate{0, now});
    auto& rate = it->second;
    // The frame that opens a new second is its first. Frame 1000 of a second passes, frame 1001 is
    // refused and the count then stays at 1001.
    if (pictures_state::age(now, rate.start) >= std::chrono::seconds(1)) {
        rate.start = now;
        rate.count = 1;
    } else if (rate.count <= frames_per_second) {
        ++rate.count;  // held past the limit so it never wraps
    }
    return rate.count <= frames_per_second;
}

bool Pictures::is_new(const Id& source, std::uint8_t level, std::uint32_t counter) const {
    auto it = replay.find({source, level});
    return it == replay.end() || it->second.is_new(counter);
}

std::optional<Delivery> Pictures::on_picture(const LinkKey& from, const Id& source,
                                             std::uint8_t level, std::uint32_t counter,
                                             Instant now) {
    const Source key{source, level};
    // The replay check comes before any other change, so a repeated frame cannot renew a route or
    // make a level look fresh.
    if (auto it = replay.find(key); it != replay.end()) {
        if (!it->second.is_new(counter)) return std::nullopt;
        it->second.mark(counter, now);
    } else {
        replay.emplace(key, mesh::Seen::first(counter, now));
    }
    // Must precede selects and targets: both count a level as present by this time, and the first
    // frame of a source would otherwise go nowhere.
    last_frame[key] = now;
    came(source, from, now);
    Delivery d;
    if (auto w = window.find(source); w != window.end())
        d.deliver = selects(w->second, source, level, now);
    d.targets = targets(from, source, level, now);
    return d;
}

std::vector<LinkKey> Pictures::sent_own(const Id& own, std::uint8_t level, Instant now) {
    last_frame[{own, level}] = now;
    return targets(std::nullopt, own, level, now);
}

std::vector<LinkKey> Pictures::targets(const std::optional<LinkKey>& from, const Id& source,
                                       std::uint8_t level, Instant now) const {
    std::vector<LinkKey> out;  // the map keeps byte order
    for (const auto& [peer, asked] : asks) {
        // A frame does not go back over the link it came by; with no `from`, as for own frames, no
        // link is left out.
        if (from == peer) continue;
        auto w = asked.wants.find(source);
        if (w != asked.wants.end() && selects(w->second, source, level, now)) out.push_back(peer);
    }
    return out;
}

bool Pictures::fresh(const Id& source, std::uint8_t level, Instant now) const {
    auto it = last_frame.find({source, level});
    return it != last_frame.end() && pictures_state::age(now, it->second) < pictures_state::level_fresh;
}

// A wish for large falls back to small while large is silent. With set 2 and the last large frame
// 1.2 s ago, a small frame passes; once a large one arrives, small is refused again. With set 3
// both levels pass.
bool Pictures::selects(Levels set, const Id& source, std::uint8_t level, Instant now) const {
    if ((set & 1) && level == 1 && fresh(source, 1, now)) return true;
    if (set & 2) {
        if (fresh(source, 2, now)) return level == 2;
        return level == 1 && fresh(source, 1, now);
    }
    return false;
}

std::optional<LinkKey> Pictures::source(const Id& source, const Routes& direct, Instant now) const {
    if (auto d = direct.find(source); d != direct.end()) return d->second;
    auto c = came_through.find(source);
    if (c == came_through.end()) return std::nullopt;
    const auto& [peer, at] = c->second;
    // This peer wants the source through us, so asking it for the same source would send the ask
    // in a circle.
    if (auto a = asks.find(peer); a != asks.end() && a->second.wants.contains(source))
        return std::nullopt;
    if (pictures_state::age(now, at) >= pictures_state::route_life) return std::nullopt;
    return peer;
}

// A link peer's request counts only while its levels ask names the source. The hold is per source
// and level, whoever asks: two peers asking within a second cause one request.
KeyTurn Pictures::on_key(const std::optional<LinkKey>& asker, const Id& source,
                         std::uint8_t level, const std::optional<Id>& own, const Routes& direct,
                         Instant now) {
    if (asker) {
        auto a = asks.find(*asker);
        if (a == asks.end() || !a->second.wants.contains(source)) return {};
    }
    KeyTurn turn;
    if (own == source) {
        turn.kind = KeyTurn::Kind::Client;
    } else {
        const auto peer = this->source(source, direct, now);
        if (!peer) return {};
        turn = {KeyTurn::Kind::Pass, *peer};
    }
    const Source key{source, level};
    if (auto k = key_asks.find(key);
        k != key_asks.end() && pictures_state::age(now, k->second) < pictures_state::key_hold)
        return {};
    // Noted only once there is somewhere to turn, so a request that found no route does not hold
    // back the next.
    key_asks[key] = now;
    return turn;
}

std::vector<std::pair<LinkKey, Ask>> Pictures::to_say(const std::optional<Id>& own,
                                                      const Routes& direct, bool force,
                                                      Instant now) {
    // Lapsed asks go first, or their wishes would be passed on to further links.
    expire(now);
    std::map<Id, Levels> want;
    for (const auto& [id, level] : window) want[id] |= level == 1 ? 1 : 2;
    for (const auto& [peer, asked] : asks)
        for (const auto& [id, set] : asked.wants) want[id] |= set;

    std::map<LinkKey, std::vector<Entry>> lists;
    for (const auto& [id, set] : want) {
        if (own == id || set == 0) continue;
        const auto peer = source(id, direct, now);
        if (!peer) continue;
        auto& list = lists[*peer];
        if (set & 1) list.push_back({id, 1});
        if (set & 2) list.push_back({id, 2});
    }
    std::vector<std::pair<LinkKey, Ask>> out;
    for (auto& [peer, list] : lists) {
        std::sort(list.begin(), list.end());
        // Cut before the comparison, so `said` holds what the peer was really told. Entries sort
        // by id, so the highest ids fall out.
        if (list.size() > Ask::most_entries) list.resize(Ask::most_entries);
        auto s = said.find(peer);
        if (force || s == said.end() || s->second != list) out.emplace_back(peer, Ask::levels(list));
    }
    // A link that no longer has anything to supply gets one empty list, which withdraws the
    // earlier ask at the other end.
    for (const auto& [peer, list] : said)
        if (!lists.contains(peer)) out.emplace_back(peer, Ask::levels({}));
    said = std::move(lists);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::pair<bool, bool> Pictures::wanted(const std::optional<Id>& own) const {
    if (!own) return {false, false};
    Levels set = 0;
    for (const auto& [peer, asked] : asks)
        if (auto w = asked.wants.find(*own); w != asked.wants.end()) set |= w->second;
    return {(set & 1) != 0, (set & 2) != 0};
}

void Pictures::remove_link(const LinkKey& peer) {
    asks.erase(peer);
    rates.erase(peer);
    // Forgetting what was said makes a returning link get its full list again without force.
    said.erase(peer);
    std::erase_if(came_through, [&](const auto& e) { return e.second.peer == peer; });
}

}  // namespace velkarond::pictures

/*
 * Decides where each voice and presence frame goes in the mesh, and which links should stop or
 * resume sending a participant. on_frame checks the sender's replay window, then uses the
 * participant's parents, the links its voice lately came over, to choose between forwarding and
 * asking for a stop. on_word handles the peers' stop, resume and haves words; the stopped sets it
 * keeps filter later forwarding and pick what haves reports. A link must be added first, since
 * frames and words from unknown links are ignored.
 */
#include "velkarond/calls/mesh_tree.hpp"

#include <algorithm>

namespace velkarond::mesh {

namespace mesh_tree {

using namespace std::chrono_literals;

constexpr auto heard_for = 12s;
constexpr auto parent_life = 2s;
constexpr auto run_gap = 500ms;

// The parent with the smallest first (none is smaller than any instant).
std::map<LinkKey, Tree::Parent>::iterator stalest(std::map<LinkKey, Tree::Parent>& parents) {
    // A parent without a first, one that has delivered only duplicates or was just asked to
    // resume, sorts as the stalest.
    return std::min_element(parents.begin(), parents.end(), [](const auto& a, const auto& b) {
        if (!a.second.first) return b.second.first.has_value();
        if (!b.second.first) return false;
        return *a.second.first < *b.second.first;
    });
}

}  // namespace mesh_tree

bool Tree::add_link(const LinkKey& key, bool person, Instant now) {
    if (auto it = links.find(key); it != links.end()) {
        it->second.person = person;
        return false;
    }
    Link link;
    link.last_heard = now;
    link.window_start = now;
    link.person = person;
    links.emplace(key, std::move(link));
    return true;
}

void Tree::remove_link(const LinkKey& key) {
    links.erase(key);
    // Parents refer to links by key, so a removed link must leave every participant's parent map
    // too.
    for (auto& [id, p] : parents) p.erase(key);
}

bool Tree::admit(const LinkKey& key, Instant now) {
    auto it = links.find(key);
    if (it == links.end()) return false;
    auto& link = it->second;
    // The window is fixed, not sliding: the first frame a full second after its start opens a new
    // one and counts as 1. Frame 500 passes and 501 is refused.
    if (age(now, link.window_start) >= std::chrono::seconds(1)) {
        link.window_start = now;
        link.window_count = 1;
    } else if (link.window_count <= frames_per_second) {
        ++link.window_count;  // held at 501 so it never wraps
    }
    return link.window_count <= frames_per_second;
}

bool Tree::may_ask(const LinkKey& key, const Id& id, Instant now) {
    auto it = links.find(key);
    if (it == links.end()) return false;
    auto& asked = it->second.asked;
    if (auto a = asked.find(id); a != asked.end() && age(now, a->second) < std::chrono::seconds(1))
        return false;
    // Only a granted ask restarts the second; refused ones don't push the next one back. Stop and
    // resume share this limit.
    asked[id] = now;
    return true;
}

bool Tree::is_new(const Id& id, std::uint32_t counter) const {
    if (own == id) return false;
    auto it = seen.find(id);
    return it == seen.end() || it->second.is_new(counter);
}

void Tree::sent(std::uint32_t counter, Instant now) {
    if (!own) return;
    if (auto it = seen.find(*own); it != seen.end())
        it->second.mark(counter, now);
    else
        seen.emplace(*own, Seen::first(counter, now));
}

Turn Tree::on_frame(const LinkKey& from, const Id& id, std::uint32_t counter, bool empty,
                    bool fresh, Instant now) {
    auto link = links.find(from);
    if (link == links.end()) return {};
    // Even duplicates and frames that fail the check show that the link is alive, so this comes
    // before any test.
    link->second.last_heard = now;
    if (own == id) {
        if (empty) return {};
        // Our own voice came back over this link, so ask it to stop sending it.
        return {{}, false, may_ask(from, id, now)};
    }

    auto window = seen.find(id);
    const bool duplicate = window != seen.end() && !window->second.is_new(counter);
    if (!duplicate) {
        // A new counter that isn't fresh must not reach the window, or a forged frame could use up
        // counters and block the real ones.
        if (!fresh) return {};
        if (window != seen.end())
            window->second.mark(counter, now);
        else
            seen.emplace(id, Seen::first(counter, now));
        heard[id] = now;
    }
    const bool fresh_frame = !duplicate;

    if (empty) {
        if (duplicate) return {};
        // Presence is passed on at most once a second per participant. It goes to all other links,
        // ignoring stops and the speaker limit.
        if (auto p = presence.find(id);
            p != presence.end() && age(now, p->second) < std::chrono::seconds(1))
            return {{}, true, false};
        presence[id] = now;
        Turn turn{{}, true, false};
        for (const auto& [key, l] : links)
            if (key != from) turn.targets.push_back(key);
        return turn;
    }

    auto& p = parents[id];
    // Records the link as a parent. A duplicate leaves first empty, so this link is the first to
    // be replaced until it delivers something new.
    const auto first_parent = [&]() -> Turn {
        p[from] = {fresh_frame ? std::optional(now) : std::nullopt, now};
        if (duplicate) return {};
        return {forward(from, id, now), true, false};
    };
    if (p.empty()) return first_parent();
    // Parents silent for 2 s go before the count below, so a dead path doesn't hold one of the two
    // places.
    std::erase_if(p, [&](const auto& e) { return age(now, e.second.last) >= mesh_tree::parent_life; });
    if (p.empty()) return first_parent();

    if (auto self = p.find(from); self != p.end()) {
        self->second.last = now;
        if (fresh_frame) {
            self->second.first = now;
            return {forward(from, id, now), true, false};
        }
        // A resume can add a third parent. Once the stalest of them brings a duplicate it is
        // dropped and asked to stop, which brings the count back towards two.
        if (p.size() > 2 && mesh_tree::stalest(p) == self) {
            p.erase(self);
            return {{}, false, may_ask(from, id, now)};
        }
        return {};
    }
    if (p.size() == 1) return first_parent();
    // Two parents already serve this voice, so a further link with a duplicate is asked to stop,
    // while one that brings a new frame replaces the stalest.
    if (duplicate) return {{}, false, may_ask(from, id, now)};
    p.erase(mesh_tree::stalest(p));
    p[from] = {now, now};
    return {forward(from, id, now), true, false};
}

std::vector<LinkKey> Tree::forward(const LinkKey& from, const Id& id, Instant now) {
    // A pause of 500 ms ends a speaker's run, and speaking again starts a new one behind those
    // still talking.
    std::erase_if(in_flight, [&](const auto& e) { return age(now, e.second.last) >= mesh_tree::run_gap; });
    const auto run = in_flight.find(id);
    const Instant first = run != in_flight.end() ? run->second.first : now;
    in_flight[id] = {first, now};
    const auto earlier = std::count_if(in_flight.begin(), in_flight.end(),
                                       [&](const auto& e) { return e.second.first < first; });
    // Speakers rank by when their run began. With six earlier runs the seventh speaker gets no
    // targets, though on_frame still accepts the frame for this device.
    if (static_cast<std::size_t>(earlier) >= forwarded_speakers) return {};
    std::vector<LinkKey> targets;
    for (const auto& [key, l] : links)
        if (key != from && !l.stopped.contains(id)) targets.push_back(key);
    return targets;
}

std::vector<Id> Tree::on_word(const LinkKey& from, const Word& word, Instant now) {
    auto link = links.find(from);
    if (link == links.end()) return {};
    link->second.last_heard = now;
    switch (word.kind) {
        case Word::Kind::Stop:
            link->second.stopped.insert(word.id);
            return {};
        case Word::Kind::Resume:
            link->second.stopped.erase(word.id);
            return {};
        case Word::Kind::Haves:
            break;
    }
    std::vector<Id> resume;
    for (const auto& h : word.haves) {
        if (own == h.id) continue;
        // Being a few counters behind is normal jitter. With 100 as our latest, a peer at 110 is
        // passed over and one at 111 is asked to resume.
        if (auto w = seen.find(h.id);
            w != seen.end() && ahead(h.latest, w->second.latest) < behind_for_resume)
            continue;
        if (!may_ask(from, h.id, now)) continue;
        // Entered without a first, so the resumed link ranks as stalest until it delivers a new
        // frame.
        parents[h.id][from] = {std::nullopt, now};
        resume.push_back(h.id);
    }
    return resume;
}

std::vector<std::pair<LinkKey, Word>> Tree::haves(bool all, Instant now) const {
    std::vector<Have> lately;
    // The window's time moves only when its highest counter does, so late frames don't make a
    // voice count as recent.
    for (const auto& [id, w] : seen)
        if (age(now, w.at) < mesh_tree::run_gap) lately.push_back({id, w.latest});
    std::vector<std::pair<LinkKey, Word>> out;
    for (const auto& [key, l] : links) {
        Word word = Word::have({});
        // Only voices the peer has stopped are reported, since it can't otherwise notice here that
        // it is falling behind.
        for (const auto& h : lately)
            if (l.stopped.contains(h.id)) word.haves.push_back(h);
        if (all || !word.haves.empty()) out.emplace_back(key, std::move(word));
    }
    return out;
}

std::vector<LinkKey> Tree::own_targets(bool all) const {
    std::vector<LinkKey> out;
    for (const auto& [key, l] : links)
        if (all || !own || !l.stopped.contains(*own)) out.push_back(key);
    return out;
}

std::size_t Tree::others(Instant now) const { return others_heard(now).size(); }

std::size_t Tree::on_it(Instant now) const { return others(now) + (own ? 1 : 0); }

std::size_t Tree::others_but(const Id& id, Instant now) const {
    const auto ids = others_heard(now);
    return ids.size() - static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

std::vector<Id> Tree::others_heard(Instant now) const {
    std::vector<Id> out;  // the map keeps byte order
    // With no own id set, the comparison is true for every id and nobody is left out.
    for (const auto& [id, t] : heard)
        if (own != id && age(now, t) < mesh_tree::heard_for) out.push_back(id);
    return out;
}

bool Tree::heard_lately(const Id& id, Instant now) const {
    auto it = heard.find(id);
    return it != heard.end() && age(now, it->second) < mesh_tree::heard_for;
}

std::optional<Instant> Tree::last_fresh() const {
    std::optional<Instant> out;
    for (const auto& [id, t] : heard)
        if (!out || t > *out) out = t;
    return out;
}

std::vector<LinkKey> Tree::silent(Instant now) const {
    std::vector<LinkKey> out;
    for (const auto& [key, l] : links)
        if (age(now, l.last_heard) >= mesh_tree::heard_for) out.push_back(key);
    return out;
}

bool Tree::any_person() const {
    return std::any_of(links.begin(), links.end(), [](const auto& e) { return e.second.person; });
}

// The replay window in seen stays, so old frames of a forgotten participant are still refused.
void Tree::forget(const Id& id) {
    heard.erase(id);
    in_flight.erase(id);
}

}  // namespace velkarond::mesh

// Eight mesh trees joined in a ring with chords over lossy links that reorder
// what they carry, six of them speaking at once: every client hears every
// speaker and is never handed a frame twice, duplicates fall once stop words
// settle, and a cut link heals through haves and resume words.

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <set>

#include "velkarond/calls/mesh_tree.hpp"
#include "velkarond/tests/mesh_names.hpp"

namespace mesh_sim_tests {

using namespace velkarond::mesh;
using mesh_names::Clock;
using mesh_names::Id;
using mesh_names::Instant;
using mesh_names::LinkKey;
using namespace std::chrono_literals;

// Runs eight Tree objects over a simulated network on a fake clock. Mesh::run_until moves the
// clock in 5 ms steps, hands due messages to arrive, then lets the nodes send voice, presence and
// haves; what a tree answers goes back through post, which loses, delays or cuts it. Each Node
// records what its tree accepted, and the tests judge those records and the trees' own parents and
// stopped sets. All chance comes from one seeded generator per Mesh, so a seed repeats its run.
constexpr int nodes = 8;
constexpr int speakers = 6;

LinkKey key_of(int node) {
    LinkKey k{};
    k[0] = static_cast<std::uint8_t>(node + 1);
    return k;
}
// arrive takes 0x40 off the first byte again to find the speaker's number, so the two must change
// together.
Id id_of(int node) {
    Id i{};
    i[0] = static_cast<std::uint8_t>(0x40 + node);
    return i;
}

// One datagram on one link: a word in said, or a frame given by id, counter and empty. from is the
// last hop and id the speaker, so forwarding changes from and to but never id or counter.
struct Message {
    Instant at{};
    std::uint64_t order = 0;
    int to = 0;
    int from = 0;
    bool word = false;
    Id id{};
    std::uint32_t counter = 0;
    bool empty = false;
    Word said;
    // With std::greater the queue gives the earliest message first. order settles equal times by
    // order of posting, which a priority queue alone does not promise.
    bool operator>(const Message& o) const { return std::tie(at, order) > std::tie(o.at, o.order); }
};

// handed keeps each accepted id and counter, so a second insert of the same pair reveals a frame
// handed on twice.
struct Node {
    Tree tree;
    std::set<std::pair<Id, std::uint32_t>> handed;
    std::map<Id, Instant> last_handed;
    std::map<Id, std::size_t> count;
    bool twice = false;
};

class Mesh {
  public:
    explicit Mesh(unsigned seed) : random_(seed) {
        for (int i = 0; i < nodes; ++i) node_.push_back({Tree::make(id_of(i)), {}, {}, {}, false});
        for (int i = 0; i < nodes; ++i) join(i, (i + 1) % nodes);
        // Chords join opposite nodes, 0 to 4 up to 3 to 7. With the ring each node has three
        // links, one more than the two parents a speaker normally gets.
        for (int i = 0; i < nodes / 2; ++i) join(i, i + nodes / 2);
        // Counters start anywhere in 32 bits and may wrap during a run; first_ keeps the start, so
        // that a frame's place can be found by subtraction.
        for (int i = 0; i < nodes; ++i) counter_[i] = first_[i] = static_cast<std::uint32_t>(random_());
    }

    Instant now = Clock::time_point(500s);
    const Instant start = now;
    // Duplicates that arrived of each speaker's nth voice frame.
    std::vector<std::size_t> duplicates = std::vector<std::size_t>(400, 0);
    std::set<std::pair<int, int>> cut;

    void run_until(Instant end) {
        while (now < end) {
            now += 5ms;
            while (!queue_.empty() && queue_.top().at <= now) {
                // Copied before pop destroys it. arrive may push to the queue meanwhile, but
                // nothing it posts is due for at least 8 ms, so the loop ends.
                auto m = queue_.top();
                queue_.pop();
                arrive(m);
            }
            // Counted from start rather than from this call, so a second run_until keeps the
            // rhythm. The 5 ms step divides 20, 250 and 1000, so no turn is missed.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            if (ms % 20 == 0)
                for (int s = 0; s < speakers; ++s) speak(s, false);
            if (ms % 1000 == 0)
                for (int s = 0; s < nodes; ++s) speak(s, true);
            if (ms % 250 == 0)
                for (int n = 0; n < nodes; ++n)
                    for (auto& [to, word] : node_[n].tree.haves(false, now)) say(n, index_.at(to), word);
        }
    }

    Node& node(int i) { return node_[i]; }
    int index(const LinkKey& k) const { return index_.at(k); }
    bool linked(int a, int b) const { return node_[a].tree.has_link(key_of(b)); }

  private:
    void join(int a, int b) {
        node_[a].tree.add_link(key_of(b), true, now);
        node_[b].tree.add_link(key_of(a), true, now);
        index_[key_of(a)] = a;
        index_[key_of(b)] = b;
    }

    void post(Message m) {
        // Checked in both directions, so one entry in cut silences a link both ways. Messages
        // already queued still arrive.
        if (cut.contains({m.from, m.to}) || cut.contains({m.to, m.from})) return;
        // Five in a hundred are lost on each link crossed, words as well as frames.
        if (std::uniform_int_distribution(0, 99)(random_) < 5) return;
        // Most datagrams take 8 to 12 ms; one in ten is held 20 to 40 ms
        // more, and overtaken.
        auto ms = std::uniform_int_distribution(8, 12)(random_);
        if (std::uniform_int_distribution(0, 9)(random_) == 0) ms += std::uniform_int_distribution(20, 40)(random_);
        m.at = now + std::chrono::milliseconds(ms);
        m.order = order_++;
        queue_.push(std::move(m));
    }

    void speak(int s, bool empty) {
        auto& tree = node_[s].tree;
        // Voice and presence draw on one counter, so no number is used twice by a speaker.
        const auto n = counter_[s]++;
        tree.sent(n, now);
        for (const auto& to : tree.own_targets(empty)) {
            Message m;
            m.to = index_.at(to);
            m.from = s;
            m.id = id_of(s);
            m.counter = n;
            m.empty = empty;
            post(std::move(m));
        }
    }

    void say(int from, int to, const Word& word) {
        Message m;
        m.to = to;
        m.from = from;
        m.word = true;
        m.said = word;
        post(std::move(m));
    }

    void arrive(const Message& m) {
        auto& n = node_[m.to];
        const auto from = key_of(m.from);
        if (m.word) {
            for (const auto& id : n.tree.on_word(from, m.said, now)) say(m.to, m.from, Word::resume(id));
            return;
        }
        if (!n.tree.admit(from, now)) return;
        // Asked before on_frame, which marks the counter as seen; afterwards the answer would be
        // no for every frame.
        const bool fresh = n.tree.is_new(m.id, m.counter);
        if (!fresh && m.id != id_of(m.to) && !m.empty) {
            // Presence frames share the counter; they are few.
            const auto nth = m.counter - first_.at(m.id[0] - 0x40);
            if (nth < duplicates.size()) ++duplicates[nth];
        }
        const auto turn = n.tree.on_frame(from, m.id, m.counter, m.empty, fresh, now);
        if (turn.accept && !m.empty) {
            if (!n.handed.insert({m.id, m.counter}).second) n.twice = true;
            n.last_handed[m.id] = now;
            ++n.count[m.id];
        }
        for (const auto& to : turn.targets) {
            Message next = m;
            next.to = index_.at(to);
            next.from = m.to;
            post(std::move(next));
        }
        if (turn.stop) say(m.to, m.from, Word::stop(m.id));
    }

    std::mt19937 random_;
    std::vector<Node> node_;
    std::map<LinkKey, int> index_;
    std::map<int, std::uint32_t> counter_;
    std::map<int, std::uint32_t> first_;
    std::priority_queue<Message, std::vector<Message>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
};

// Whether node `n` was handed speaker `s`'s voice within the last half second.
bool hears(Mesh& mesh, int n, int s) {
    const auto& last = mesh.node(n).last_handed;
    auto it = last.find(id_of(s));
    return it != last.end() && mesh.now - it->second < 500ms;
}

TEST(MeshSimulator, EveryClientHearsEverySpeakerOnceAndDuplicatesFall) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Mesh mesh(seed);
        mesh.run_until(mesh.start + 6s);
        const std::size_t sent = 6000 / 20;
        for (int n = 0; n < nodes; ++n) {
            EXPECT_FALSE(mesh.node(n).twice) << n;
            for (int s = 0; s < speakers; ++s) {
                if (s == n) continue;
                EXPECT_TRUE(hears(mesh, n, s)) << n << " hears " << s;
                // 6 s of voice at one frame per 20 ms is 300 frames, so more than 255 must have
                // been handed on.
                EXPECT_GT(mesh.node(n).count[id_of(s)], sent * 85 / 100) << n << " hears " << s;
            }
        }
        // The first frames reach every node over all its links; once the
        // stop words are in, far fewer links bring each frame twice.
        const auto& d = mesh.duplicates;
        const std::size_t first = d[0];
        std::size_t late = 0;
        // Numbers 200 to 249 are sent about 4 to 5 s into the run, late enough for stop words to
        // settle and early enough to arrive before it ends.
        for (std::size_t i = 200; i < 250; ++i) late += d[i];
        EXPECT_GT(first, 0u);
        // Fewer than 0.7 as many per frame, late, as of the first frame.
        EXPECT_LT(late * 10, first * 50 * 7) << first << " duplicates of the first frame, " << late
                                             << " of fifty late ones";
    }
}

TEST(MeshSimulator, ACutLinkHealsThroughHavesAndResumeWords) {
    for (unsigned seed : {4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        Mesh mesh(seed);
        mesh.run_until(mesh.start + 3s);
        // A node and speaker whose two parents can be cut while its third
        // link was told to stop that speaker.
        std::optional<std::tuple<int, int, int>> pick;
        // Only nodes that do not speak are tried, so cutting two of their three links leaves the
        // speakers' own links to one another whole.
        for (int n = speakers; n < nodes && !pick; ++n) {
            for (int s = 0; s < speakers && !pick; ++s) {
                const auto& tree = mesh.node(n).tree;
                auto p = tree.parents.find(id_of(s));
                if (p == tree.parents.end() || p->second.size() != 2) continue;
                for (const auto& [key, link] : tree.links) {
                    const int other = mesh.index(key);
                    if (p->second.contains(key)) continue;
                    if (mesh.node(other).tree.links.at(key_of(n)).stopped.contains(id_of(s)))
                        pick = std::tuple{n, s, other};
                }
            }
        }
        ASSERT_TRUE(pick);
        const auto [n, s, other] = *pick;
        for (const auto& [key, parent] : mesh.node(n).tree.parents.at(id_of(s)))
            mesh.cut.insert({n, mesh.index(key)});
        // Long enough for the cut parents to expire after 2 s, and for haves, sent every 250 ms,
        // to draw a resume word even if some are lost.
        mesh.run_until(mesh.now + 3s);
        EXPECT_TRUE(hears(mesh, n, s)) << n << " hears " << s << " again through " << other;
        EXPECT_FALSE(mesh.node(other).tree.links.at(key_of(n)).stopped.contains(id_of(s)));
        for (int i = 0; i < nodes; ++i) {
            EXPECT_FALSE(mesh.node(i).twice);
            for (int j = 0; j < speakers; ++j)
                if (i != j) EXPECT_TRUE(hears(mesh, i, j)) << i << " hears " << j;
        }
    }
}

}  // namespace mesh_sim_tests

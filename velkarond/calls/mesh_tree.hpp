#pragma once
// One device's view of a group call's mesh: which voice frames are new, which
// links they go on to, and which links are asked to stop or resume sending a
// participant. Pure state: the caller gives the time and sends the answers.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velkarond/calls/mesh_seen.hpp"
#include "velkarond/calls/mesh_word.hpp"

namespace velkarond::mesh {

struct Link {
    Instant last_heard{};
    Instant window_start{};
    std::set<Id> stopped;
    std::map<Id, Instant> asked;
    std::uint32_t window_count = 0;
    bool person = false;
};

// What to do with one frame that came over a link.
struct Turn {
    std::vector<LinkKey> targets;
    bool accept = false;
    bool stop = false;
    bool operator==(const Turn&) const = default;
};

class Tree {
  public:
    static constexpr std::uint32_t frames_per_second = 500;
    static constexpr std::size_t forwarded_speakers = 6;
    static constexpr std::int32_t behind_for_resume = 11;

    struct Run {
        Instant first{};
        Instant last{};
    };
    struct Parent {
        std::optional<Instant> first;
        Instant last{};
    };

    std::map<LinkKey, Link> links;
    std::map<Id, Seen> seen;
    std::map<Id, Run> in_flight;
    std::map<Id, Instant> heard;
    std::map<Id, Instant> presence;
    std::map<Id, std::map<LinkKey, Parent>> parents;
    std::optional<Id> own;

    static Tree make(std::optional<Id> own) {
        Tree t;
        t.own = own;
        return t;
    }

    // True when the link is new; a known link only takes the new `person`.
    bool add_link(const LinkKey& key, bool person, Instant now);
    void remove_link(const LinkKey& key);
    bool has_link(const LinkKey& key) const { return links.contains(key); }
    // The flood gate of a link: at most 500 frames a second.
    bool admit(const LinkKey& key, Instant now);
    // At most one stop or resume word a second per link and participant.
    bool may_ask(const LinkKey& key, const Id& id, Instant now);
    bool is_new(const Id& id, std::uint32_t counter) const;
    // This device sent a voice or presence frame with this counter.
    void sent(std::uint32_t counter, Instant now);
    // `fresh`: the frame passed the replay test and its signature holds.
    Turn on_frame(const LinkKey& from, const Id& id, std::uint32_t counter, bool empty,
                  bool fresh, Instant now);
    // The participants to ask `from` to resume.
    std::vector<Id> on_word(const LinkKey& from, const Word& word, Instant now);
    // The haves words owed to links; with `all`, one to every link.
    std::vector<std::pair<LinkKey, Word>> haves(bool all, Instant now) const;
    // The links this device's own frames go to.
    std::vector<LinkKey> own_targets(bool all) const;

    std::size_t others(Instant now) const;
    std::size_t on_it(Instant now) const;
    std::size_t others_but(const Id& id, Instant now) const;
    std::vector<Id> others_heard(Instant now) const;
    bool heard_lately(const Id& id, Instant now) const;
    std::optional<Instant> last_fresh() const;
    std::vector<LinkKey> silent(Instant now) const;
    bool any_person() const;
    void forget(const Id& id);

  private:
    std::vector<LinkKey> forward(const LinkKey& from, const Id& id, Instant now);
};

}  // namespace velkarond::mesh

#pragma once
// Picture routing of one group call: what to ask of which link peer, where a
// picture frame goes on to, whether the client is shown it, and where a key
// picture request goes. Pure state: the caller gives the time and sends.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "velkarond/calls/mesh_seen.hpp"
#include "velkarond/calls/picture_ask.hpp"

namespace velkarond::pictures {

using mesh::Instant;
using mesh::LinkKey;

// A level set: bit 1 level 1 (small), bit 2 level 2 (large).
using Levels = std::uint8_t;
using Routes = std::map<Id, LinkKey>;

struct Delivery {
    std::vector<LinkKey> targets;
    bool deliver = false;
    bool operator==(const Delivery&) const = default;
};

struct KeyTurn {
    enum class Kind : std::uint8_t { Nothing, Client, Pass };
    Kind kind = Kind::Nothing;
    LinkKey to{};
    bool operator==(const KeyTurn&) const = default;
};

class Pictures {
  public:
    static constexpr std::size_t window_size = 64;
    static constexpr std::uint32_t frames_per_second = 1000;

    using Source = std::pair<Id, std::uint8_t>;  // participant and level
    struct Asked {
        std::map<Id, Levels> wants;
        Instant at{};
    };
    struct Rate {
        std::uint32_t count = 0;
        Instant start{};
    };
    struct Route {
        LinkKey peer{};
        Instant at{};
    };

    std::map<LinkKey, Asked> asks;
    std::map<LinkKey, Rate> rates;
    std::map<Id, std::uint8_t> window;
    std::map<Source, Instant> last_frame;
    std::map<Source, mesh::Seen> replay;
    std::map<Id, Route> came_through;
    std::map<LinkKey, std::vector<Entry>> said;
    std::map<Source, Instant> key_asks;

    void set_window(const Id& source, std::uint8_t level);
    void clear_window() { window.clear(); }
    void on_levels(const LinkKey& peer, const std::vector<Entry>& entries, Instant now);
    void expire(Instant now);
    void came(const Id& source, const LinkKey& peer, Instant now);
    bool admit(const LinkKey& peer, Instant now);
    bool is_new(const Id& source, std::uint8_t level, std::uint32_t counter) const;
    // None for a replayed frame.
    std::optional<Delivery> on_picture(const LinkKey& from, const Id& source, std::uint8_t level,
                                       std::uint32_t counter, Instant now);
    std::vector<LinkKey> sent_own(const Id& own, std::uint8_t level, Instant now);
    std::vector<LinkKey> targets(const std::optional<LinkKey>& from, const Id& source,
                                 std::uint8_t level, Instant now) const;
    bool selects(Levels set, const Id& source, std::uint8_t level, Instant now) const;
    std::optional<LinkKey> source(const Id& source, const Routes& direct, Instant now) const;
    KeyTurn on_key(const std::optional<LinkKey>& asker, const Id& source, std::uint8_t level,
                   const std::optional<Id>& own, const Routes& direct, Instant now);
    std::vector<std::pair<LinkKey, Ask>> to_say(const std::optional<Id>& own,
                                                const Routes& direct, bool force, Instant now);
    // (small, large): the levels link peers want of this device's picture.
    std::pair<bool, bool> wanted(const std::optional<Id>& own) const;
    void remove_link(const LinkKey& peer);

  private:
    bool fresh(const Id& source, std::uint8_t level, Instant now) const;
};

}  // namespace velkarond::pictures

#pragma once
// News: telling peers in session of new objects of a set at once (the
// objects when small, else the set's heads), and passing on what turned
// out new here, gathered briefly per set, so that it spreads and stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/net/access.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
class News;
}  // namespace velkarond::daemon

namespace velkarond::news {

using net::Bytes;
using net::Key32;

inline constexpr std::size_t TOLD_PER_NOTIFY = 8;
inline constexpr std::size_t INLINE_BYTES = 900;

struct News {
    std::vector<Bytes> objects;
    bool incomplete = false;
    std::optional<Key32> from;
    bool several = false;

    void add(std::uint64_t count, std::vector<Bytes> more, const Key32& sender);
    std::set<Key32> told_all() const;
};

// What came to tell one peer of one set while a notice to it was under way:
// the objects, or only that the heads moved when news came without them or
// more waited than WAITING_BYTES (a peer that falls that far behind finds the
// rest by the heads).
inline constexpr std::size_t WAITING_BYTES = 256 * 1024;
struct Waiting {
    std::vector<Bytes> objects;
    bool heads_only = false;

    // Adds news; none (no objects) means heads only.
    void add(const std::vector<Bytes>& more);
    // Whether a notice is to go.
    bool any() const { return heads_only || !objects.empty(); }
    // The notices that carry what waits, in order: objects in runs that fit
    // one notice inline (an object too large for that alone in a run), or one
    // of the heads.
    std::vector<std::vector<Bytes>> notices() &&;
};

// Each chosen peer is told at once when no notice of the set to it is under
// way; otherwise the news waits, and goes once that one is done. A burst of
// writes then keeps one notice a peer under way, not one a write: a thousand
// at once, each with its stream and buffers, held the peer's link up and,
// freed between the entries the burst kept, left the heap's pages in use.
void notify(daemon::Daemon& hub, const Key32& label, std::vector<Bytes> objects, const std::set<Key32>& leave_out);
void pass_on(daemon::Daemon& hub, const Key32& label, std::uint64_t count, std::vector<Bytes> objects,
             const Key32& from);

// The notice: the objects when there are some and they total at most 900
// bytes, else the heads.
net::Message notice_message(const Key32& label, std::vector<Key32> heads, const std::vector<Bytes>& objects);

// The hub's news service, through which push and push_identity tell peers.
std::shared_ptr<daemon::News> service();

// The candidates' order when there are too many: BLAKE3 of the time in
// nanoseconds (16 bytes, little-endian) and the peer key.
std::vector<daemon::SessionRef> choose(std::vector<daemon::SessionRef> candidates, unsigned __int128 now_ns);

}  // namespace velkarond::news

namespace velkarond::net {

// One notice on a new Interactive Core(1) stream; no reply is read.
asio::awaitable<void> notice(daemon::SessionRef session, Key32 label, std::vector<Key32> heads,
                             std::shared_ptr<const std::vector<Bytes>> objects);

}  // namespace velkarond::net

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

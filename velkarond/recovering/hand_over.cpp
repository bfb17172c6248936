// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/hand_over.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "platform/timer.hpp"
#include "space/entry.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/fetcher.hpp"
#include "velkarond/net/net_messages.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovering_log.hpp"

namespace velkarond::recovering {

namespace handing {

namespace sm = velkaron_sync::message;
using Out = std::expected<void, Error>;
using HeldIds = std::unordered_set<Key32, net::KeyHash32>;

// Guards `reach`, which set_reach may replace while hand-overs are running.
std::mutex reach_mutex;
Reach reach;

// Returns a copy made under the lock, so callers run its functions with the lock released, and a
// set_reach in between does not change what they hold.
Reach current() {
    auto held = daemon::lock(reach_mutex);
    return reach;
}

// A session's own streams on the link.
class LinkLine final : public GiveLine {
  public:
    LinkLine(daemon::SessionRef session, std::size_t limit, Duration wait)
        : session_(std::move(session)), limit_(limit), wait_(wait) {}

    std::expected<void, Error> open() override {
        // Dropped before the new one is opened: if opening fails there is no stream, and send and
        // receive answer with an error instead of using the old one.
        stream_.reset();
        auto opened = net::open_sync(*session_, velkaron_link::session::Priority::Interactive);
        if (!opened) return std::unexpected(opened.error());
        stream_.emplace(std::move(*opened));
        return {};
    }
    asio::awaitable<std::expected<void, Error>> send(const sm::Message& message) override {
        if (!stream_) co_return Out(std::unexpect, Error("no stream is open"));
        co_return co_await net::send(*stream_, message);
    }
    void finish() override {
        if (stream_) stream_->finish();
    }
    asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, Error>> receive() override {
        using Got = std::expected<std::optional<velkaron_encoding::value::Value>, Error>;
        if (!stream_) co_return Got(std::unexpect, Error("no stream is open"));
        co_return co_await net::receive(*stream_, limit_, wait_);
    }
    asio::awaitable<std::expected<void, Error>> send_objects(Key32 label, std::vector<Bytes> objects) override {
        // Goes through the session and not `stream_`, so it works whether or not a stream is open
        // and leaves that one alone.
        co_return co_await net::send_objects(session_, label, std::move(objects));
    }

  private:
    daemon::SessionRef session_;
    std::size_t limit_;
    Duration wait_;
    std::optional<velkaron_link::session::Stream> stream_;
};

// The ids of `chunk` (ascending or not) the device says it holds, from
// the replies to one want.
asio::awaitable<Out> held_of(GiveLine& line, const Key32& space, std::span<const Key32> chunk, HeldIds& held) {
    // Each chunk gets a stream of its own, because the end of the replies is known only by the
    // device ending the stream.
    if (auto opened = line.open(); !opened) co_return Out(std::unexpect, opened.error());
    // Named, not a temporary of the awaited call: g++ 12 destroys those twice.
    const sm::Message want{space, sm::Want{{chunk.begin(), chunk.end()}}};
    if (auto sent = co_await line.send(want); !sent) co_return sent;
    // The want is all this side sends here, so the sending side is shut before the replies are
    // read.
    line.finish();
    const HeldIds asked(chunk.begin(), chunk.end());
    std::size_t brought = 0;
    for (;;) {
        auto got = co_await line.receive();
        if (!got) co_return Out(std::unexpect, got.error());
        if (!*got) co_return Out{};
        auto message = net::from_value(**got);
        if (!message) co_return Out(std::unexpect, Error(message.error().text()));
        const auto* objects = message->objects();
        // Other sync messages are passed over and do not count towards the limit below.
        if (!objects) continue;
        // A device that answers with more than was asked is not trusted to
        // say what it holds; only the chunk's own ids are ever kept.
        brought += objects->objects.size();
        // The count runs over all replies to this want and includes duplicates and objects that do
        // not decode. For a chunk of 3, replies of 2 and 2 objects make 4 and fail before the
        // second reply's ids are kept.
        if (brought > chunk.size()) {
            co_return Out(std::unexpect, Error("that device sent more objects than were asked for"));
        }
        for (const auto& object : objects->objects) {
            // The id comes from the decoded entry itself; an object that does not decode is
            // skipped, so its id stays missing and is sent again.
            auto sealed = velkaron_space::entry::SealedEntry::decode(object);
            if (sealed && asked.contains(sealed->sealed_id())) held.insert(sealed->sealed_id());
        }
    }
}

}  // namespace handing

void set_reach(Reach reach) {
    auto held = daemon::lock(handing::reach_mutex);
    handing::reach = std::move(reach);
}

std::vector<daemon::SessionRef> sessions_with(daemon::Daemon& hub, const Key32& person) {
    const auto reach = handing::current();
    if (reach.sessions_of) return reach.sessions_of(hub, person);
    return hub.sessions ? hub.sessions->sessions_of(person) : std::vector<daemon::SessionRef>{};
}

std::unique_ptr<GiveLine> line_to(daemon::Daemon& hub, const daemon::SessionRef& session) {
    const auto reach = handing::current();
    if (reach.line_of) return reach.line_of(hub, session);
    // Without a session table the peer is classed as a stranger, and that class sets the message
    // limit of the line.
    const auto kind = hub.sessions ? hub.sessions->classify(*session) : daemon::PeerKind{daemon::peer::Stranger{}};
    return std::make_unique<handing::LinkLine>(session, net::message_limit(kind), waited(hub, GIVE_LIMIT));
}

// Without a sync service the wait is used unchanged.
Duration waited(const daemon::Daemon& hub, Duration wait) { return hub.sync ? hub.sync->timing.of(wait) : wait; }

asio::awaitable<std::expected<void, Error>> give(GiveLine& line, Key32 space, std::span<const Key32> ids,
                                                 const Stored& stored, Duration pause, int attempts) {
    using handing::Out;
    // Each attempt asks afresh and sends afterwards, so success can only come from a later asking.
    // What the last attempt sends is not confirmed: with `attempts` at 1, any stored object found
    // missing ends in the failure below.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        handing::HeldIds held;
        for (std::size_t at = 0; at < ids.size(); at += GIVE_CHUNK) {
            // The last chunk takes the remainder: 2 * GIVE_CHUNK + 1 ids go out as two full wants
            // and one of a single id.
            const auto chunk = ids.subspan(at, std::min(GIVE_CHUNK, ids.size() - at));
            if (auto found = co_await handing::held_of(line, space, chunk, held); !found) co_return found;
        }
        std::vector<Key32> missing;
        for (const auto& id : ids) {
            if (!held.contains(id)) missing.push_back(id);
        }
        // Ids with no stored bytes give no object, so when only such ids are missing the list is
        // empty and the exchange counts as done.
        auto objects = missing.empty() ? std::vector<Bytes>{} : stored(missing);
        if (objects.empty()) co_return Out{};
        for (auto& object : objects) {
            // send_objects puts its whole list into one message, so a list of one keeps every
            // object in a message of its own.
            std::vector<Bytes> one;
            one.push_back(std::move(object));
            if (auto sent = co_await line.send_objects(space, std::move(one)); !sent) co_return sent;
        }
        // No pause follows the last attempt. The default 100 attempts pause 99 times, 9.9 s at 100
        // ms each, so GIVE_LIMIT can cut the exchange off before they are used up.
        if (attempt < attempts) co_await velkaron_platform::timer::sleep(pause);
    }
    co_return Out(std::unexpect, Error("that device did not take them"));
}

asio::awaitable<bool> hand_over(std::shared_ptr<daemon::Daemon> hub, Key32 persona, Key32 space) {
    std::vector<Key32> ids;
    {
        // The ids are a snapshot taken in this block, which releases the core handle before any
        // co_await; entries added later are not part of this hand-over.
        auto core = hub->core();
        const auto set = core->set(space);
        ids = set.ids(0, set.size());
    }
    if (ids.empty()) co_return false;
    // Takes a core handle for each call instead of holding one through the pauses, and skips an id
    // whose bytes are gone by then. The captured shared pointer keeps the hub alive.
    const Stored stored = [hub, space](std::span<const Key32> wanted) {
        std::vector<Bytes> out;
        auto core = hub->core();
        for (const auto& id : wanted) {
            if (auto bytes = core->get(space, id)) out.push_back(std::move(*bytes));
        }
        return out;
    };
    bool taken = false;
    // Devices are served one after another, each with its own time limit. A failure is logged and
    // the next one tried, and a single device that took everything makes the answer true.
    for (const auto& session : sessions_with(*hub, persona)) {
        auto line = line_to(*hub, session);
        // give only borrows the line, the ids and `stored`, so they must stay in this frame until
        // it ends. An empty result means the time ran out; a filled one holds give's own success
        // or error.
        auto done = co_await velkaron_platform::timer::timeout(
            waited(*hub, GIVE_LIMIT), give(*line, space, ids, stored, waited(*hub, GIVE_PAUSE)));
        if (!done) {
            log().warn("a guardian's device did not take the recovery's end in time");
        } else if (!*done) {
            log().warn("a guardian's device did not take the recovery's end: {}", done->error().message());
        } else {
            taken = true;
        }
    }
    co_return taken;
}

}  // namespace velkarond::recovering

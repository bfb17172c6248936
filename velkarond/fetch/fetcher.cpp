// The readers' fetch source.

#include "velkarond/fetch/fetcher.hpp"

#include <exception>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/blob_fetch.hpp"
#include "velkarond/peers/sessions.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::fetch {

namespace {

using Objects = std::vector<std::pair<velkaron_blob::ObjectId, velkaron_blob::reader::Bytes>>;

// The hub and the ids are taken by value, so the coroutine's frame owns them across every
// suspension.
asio::awaitable<Objects> fetch_all(std::shared_ptr<daemon::Daemon> hub, Priority priority,
                                   std::optional<sched::Key32> person, std::vector<velkaron_blob::ObjectId> ids) {
    net::BlobFetch fetch(std::move(hub), priority);
    if (person) fetch.with_person(*person);
    for (const auto& id : ids) fetch.push(id);
    Objects out;
    for (;;) {
        // The loop ends when the fetch has no more events. Other events than fetched objects are
        // passed over, so a failed object shows only by its absence from the result.
        auto event = co_await fetch.next();
        if (!event) break;
        if (auto* got = std::get_if<net::Fetched>(&*event)) {
            for (auto& o : got->objects) out.push_back(std::move(o));
        }
    }
    co_return out;
}

// The member of the group asked beside the own devices: present, not this
// person, and in session now.
std::optional<sched::Key32> member_in_session(daemon::Daemon& hub, const sched::Key32& group) {
    std::vector<sched::Key32> present;
    std::optional<sched::Key32> own;
    {
        // The core is held for this block only: the present members are copied out, and the
        // sessions are asked after it is released.
        auto core = hub.core();
        if (core->identity) own = core->identity->log.id();
        const auto held = core->holders.find(group);
        if (held == core->holders.end() || !held->second.space) return std::nullopt;
        present = held->second.space->present();
    }
    if (!hub.sessions) return std::nullopt;
    for (const auto& person : present) {
        // With no identity loaded, own is empty and nobody is skipped.
        if (own && person == *own) continue;
        if (!hub.sessions->sessions_of(person).empty()) return person;
    }
    return std::nullopt;
}

}  // namespace

Fetcher::Fetcher(const std::shared_ptr<daemon::Daemon>& hub, Priority priority) : hub_(hub), priority_(priority) {}

Fetcher Fetcher::from_contact(const std::shared_ptr<daemon::Daemon>& hub, Priority priority,
                              const sched::Key32& person) {
    // Each factory starts from an own-devices fetcher and sets one field, so person_ and group_
    // are never both set.
    Fetcher f(hub, priority);
    f.person_ = person;
    return f;
}

Fetcher Fetcher::from_group(const std::shared_ptr<daemon::Daemon>& hub, Priority priority,
                            const sched::Key32& group) {
    Fetcher f(hub, priority);
    f.group_ = group;
    return f;
}

std::expected<Objects, velkaron_blob::error::IoError> Fetcher::fetch(std::span<const velkaron_blob::ObjectId> ids) {
    // The shared pointer keeps the hub alive for the whole blocking call.
    auto hub = hub_.lock();
    if (!hub) return Objects{};
    auto person = person_;
    // The member is chosen anew at each fetch, as sessions come and go. Without one, person is
    // empty and only the own devices are asked.
    if (group_) person = member_in_session(*hub, *group_);
    Objects out;
    try {
        // The hub is passed as a copy because it is used again below for the progress record, and
        // the span is copied into a vector the coroutine owns.
        out = hub->runtime.block_on(fetch_all(hub, priority_, person, {ids.begin(), ids.end()}));
    } catch (const std::exception& e) {
        // The runtime stopping under the wait: the reader reports the
        // objects as missing.
        logger("velkarond::fetch").debug("blob fetch for a reader: {}", e.what());
        // Objects that arrived before the exception are lost with the coroutine, and the byte
        // count below is skipped.
        return Objects{};
    }
    // Only delivered bytes count, in one update a call: objects of 300 and 500 bytes add 800,
    // whatever else was asked for.
    std::uint64_t total = 0;
    for (const auto& [_, bytes] : out) total += bytes.size();
    hub->progress.update([&](Figures& f) { f.bytes_fetched = plus(f.bytes_fetched, total); });
    return out;
}

}  // namespace velkarond::fetch

// The display name, the names task and a contact's picture.

#include "velkarond/names/names.hpp"

#include <cstdlib>
#include <filesystem>

#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "platform/beat.hpp"
#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "space/entry.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::names {

namespace names_task {

spdlog::logger& names_log() { return logger("velkarond::names"); }

using Clock = Backoff::Clock;

// The pictures contact records name that are not cached and are due.
std::vector<velkaron_blob::reference::BlobRef> wanted(daemon::Daemon& hub, const Backoff& backoff,
                                                      Clock::time_point now) {
    std::vector<velkaron_space::account::ContactRecord> records;
    {
        // The core lock covers just the copying of the records. The file checks in the loop below
        // run on that copy after the lock is released, so a slow disk does not hold up the core.
        auto core = hub.core();
        records = core->contacts();
    }
    std::vector<velkaron_blob::reference::BlobRef> out;
    for (const auto& c : records) {
        if (!c.picture || cached(hub.paths.data_dir, *c.picture)) continue;
        auto blob = velkaron_blob::reference::BlobRef::from_record(*c.picture);
        if (!blob || !backoff.due(blob->id, now)) continue;
        // Two contacts can name the same blob. Without this check one pass would fetch it twice,
        // and two failures in a row would take its delay from 10 s straight to 20 s.
        if (std::ranges::find(out, blob->id, &velkaron_blob::reference::BlobRef::id) != out.end()) continue;
        out.push_back(std::move(*blob));
    }
    return out;
}

// One pass; whether the cache changed. The hub is held only between the
// steps, so that a fetch under way never keeps a stopped hub.
asio::awaitable<bool> pass(std::weak_ptr<daemon::Daemon> weak, Backoff& backoff) {
    std::vector<velkaron_blob::reference::BlobRef> blobs;
    std::filesystem::path data_dir;
    std::shared_ptr<velkaron_blob::store::FsStore> store;
    {
        // The strong reference ends with this block, so what the loop needs is taken out here: the
        // blobs, the directory and a share in the store, which keeps the store alive if the hub
        // goes.
        auto hub = weak.lock();
        if (!hub || !hub->net || !hub->net->objects) co_return false;
        blobs = wanted(*hub, backoff, Clock::now());
        data_dir = hub->paths.data_dir;
        store = hub->net->objects;
    }
    bool changed = false;
    for (const auto& blob : blobs) {
        std::shared_ptr<fetch::Fetcher> fetcher;
        velkaron_platform::runtime::Handle runtime;
        {
            auto hub = weak.lock();
            // Locked anew for each picture: a hub that is gone or stopping ends the pass here, and
            // pictures cached before that are still reported through the result.
            if (!hub || hub->stopping.get()) co_return changed;
            fetcher = std::make_shared<fetch::Fetcher>(hub, velkaron_link::session::Priority::Background);
            runtime = hub->runtime;
        }
        // Everything is captured by value, so the job does not depend on this frame. It goes to
        // the blocking pool because write_cache_in waits on files and on the turn for the blob's
        // id.
        auto writing = runtime.spawn_blocking(
            [data_dir, store, fetcher, blob] { return write_cache_in(data_dir, *store, blob, *fetcher); });
        auto ran = co_await std::move(writing);
        // The result has two layers: the outer failure is the blocking job's, the inner one that
        // of write_cache_in. Either one puts off this picture's next try, and the loop goes on to
        // the next blob.
        if (!ran) {
            names_log().debug("fetching a picture: {}", ran.error().message);
            backoff.failed(blob.id, Clock::now());
        } else if (!*ran) {
            names_log().debug("fetching a picture: {}", ran->error().message());
            backoff.failed(blob.id, Clock::now());
        } else {
            // With the entry gone, the back-off starts again at its first delay should this file
            // have to be fetched once more.
            backoff.got(blob.id);
            changed = true;
        }
    }
    co_return changed;
}

// Runs a pass at once, then one after each wake on a change or on the beat, until the hub stops or
// is gone. Between passes the frame's hold on the hub is weak, so a sleeping task does not keep it
// alive.
asio::awaitable<void> run(std::weak_ptr<daemon::Daemon> weak, Timing timing) {
    std::optional<velkaron_platform::watch::Receiver<std::uint64_t>> changes;
    std::optional<velkaron_platform::watch::Receiver<bool>> stop;
    {
        auto hub = weak.lock();
        if (!hub) co_return;
        changes.emplace(hub->changes.subscribe());
        stop.emplace(hub->stopping.subscribe());
    }
    // The cap is sixty times the first delay: with a second of 1000 ms the back-off runs from 10 s
    // to 600 s, with one of 10 ms from 100 ms to 6 s.
    Backoff backoff(timing.second * 10);
    for (;;) {
        if (co_await pass(weak, backoff)) {
            auto hub = weak.lock();
            if (!hub) co_return;
            hub->bump();
            // The bump above reaches this task's own receiver too. Marking it seen keeps the task
            // from waking on its own news and running a pass for nothing.
            changes->mark_seen();
        }
        if (stop->get()) co_return;
        // The wait for no change ends on the beat the daemon's other loops
        // keep, so an idle daemon wakes once for all of them.
        const auto beat = velkaron_platform::timer::next_beat(velkaron_platform::timer::Clock::now(),
                                                              timing.second * 30);
        // The index tells what ended the wait: 0 a change, 1 the beat, 2 the stop signal.
        auto woke = co_await velkaron_platform::race::first(
            changes->quiet_changed(), velkaron_platform::timer::quiet_sleep_until(beat), stop->quiet_changed());
        if (woke.index() == 0 && std::get<0>(woke) && !*std::get<0>(woke)) co_return;
        if (stop->get()) co_return;
        // A change is let settle first; the beat alone has nothing to settle.
        if (woke.index() == 0) co_await velkaron_platform::timer::sleep(timing.second * 3 / 10);
    }
}

}  // namespace names_task

std::string my_name(daemon::Daemon& hub) {
    {
        auto core = hub.core();
        if (auto name = core->self_name()) return *name;
    }
    return hub.config()->name;
}

// Without a name this just reads: if the account has no display name, the reply carries the
// setting with set false. With one, the trimmed name is written to the account space and returned
// once the write has succeeded.
std::expected<velkaron_interface::table::MeReply, Error> me(daemon::Daemon& hub, std::optional<std::string> name) {
    velkaron_interface::table::MeReply reply;
    if (!name) {
        auto core = hub.core();
        auto self = core->self_name();
        reply.set = self.has_value();
        if (self) {
            reply.name = std::move(*self);
            return reply;
        }
    } else {
        const std::string trimmed(velkarond::trim(*name));
        if (trimmed.empty()) return std::unexpected(Error("a name cannot be empty"));
        if (trimmed.find('\n') != std::string::npos) return std::unexpected(Error("a name is one line"));
        // Begins as the op that creates the self node. If the account space already has such a
        // node, it is replaced below by a set of field 1 there, so that a rename does not add a
        // second node.
        velkaron_space::entry::SpaceOp op = velkaron_space::account::create_self(trimmed);
        Key32 account{};
        {
            auto core = hub.core();
            const auto id = core->account_id();
            if (!id) return std::unexpected(Error("the account space is not here yet"));
            account = *id;
            const auto* holder = core->account();
            if (holder && holder->space) {
                if (auto self = velkaron_space::account::self_node(holder->space->state())) {
                    op = velkaron_space::entry::SpaceOp::set(self->node, 1, velkaron_encoding::value::Value(trimmed));
                }
            }
        }
        if (auto written = hub.write_and_push(account, {std::move(op)}); !written) {
            return std::unexpected(written.error());
        }
        reply.name = trimmed;
        reply.set = true;
        return reply;
    }
    reply.name = hub.config()->name;
    return reply;
}

Timing Timing::from_env() {
    Timing t;
    if (const char* v = std::getenv("VELKARON_TEST_NAMES_SECOND_MS")) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(v, &end, 10);
        // The whole text must be a number from 1 to 1000: "50" gives 50 ms, while "50ms", "0",
        // "2000" and an empty text leave the second at 1000 ms.
        if (end != v && *end == '\0' && ms > 0 && ms <= 1000) t.second = std::chrono::milliseconds(ms);
    }
    return t;
}

void start(const std::shared_ptr<daemon::Daemon>& hub, Timing timing) {
    // The loop has no end of its own, so a shared pointer held by it would keep the hub alive for
    // good.
    hub->runtime.spawn([weak = std::weak_ptr(hub), timing] { return names_task::run(weak, timing); });
}

namespace picture_set {

// Removes the temporary copy of a synced-folder file when dropped.
struct Incoming {
    // Empty while there is nothing to remove, as for a file given by its absolute path, which must
    // stay where it is. Copying is barred so that one temporary file has one owner.
    std::optional<std::filesystem::path> path;
    Incoming() = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming() { drop(); }
    void drop() {
        // Errors go into ec and are dropped, because this also runs from the destructor, where a
        // throw would end the process. The reset makes a second call do nothing.
        std::error_code ec;
        if (path) std::filesystem::remove(*path, ec);
        path.reset();
    }
};

// Builds the ops that set field 11 of the person's contact, or remove it when value is none. The
// core lock is released on return, and the caller does the writing.
std::vector<velkaron_space::entry::SpaceOp> picture_ops(
    daemon::Daemon& hub, const Key32& person, std::optional<velkaron_encoding::value::Value> value) {
    auto core = hub.core();
    const velkaron_space::account::Change change{11, std::move(value)};
    return core->contact_ops(person, std::span(&change, 1));
}

}  // namespace picture_set

// The file is encoded, copied into the picture cache and only then named in the contact, so a
// failure on the way leaves the contact's former picture in place. The arguments are taken by
// value because they must last across the awaits.
asio::awaitable<std::expected<std::optional<std::string>, Error>> set_picture(
    std::shared_ptr<daemon::Daemon> hub, velkaron_space::account::ContactRecord contact, std::string text) {
    using Out = std::expected<std::optional<std::string>, Error>;
    Key32 account{};
    {
        auto core = hub->core();
        const auto id = core->account_id();
        if (!id) co_return std::unexpected(Error("the account space is not here yet"));
        account = *id;
    }
    const std::string trimmed(velkarond::trim(text));
    if (trimmed.empty()) {
        auto ops = picture_set::picture_ops(*hub, contact.identity, std::nullopt);
        if (!ops.empty()) {
            if (auto w = hub->write_and_push(account, std::move(ops)); !w) co_return std::unexpected(w.error());
        }
        co_return Out{std::nullopt};
    }
    picture_set::Incoming incoming;
    std::filesystem::path file(trimmed);
    std::error_code ec;
    // An absolute path that exists is read where it lies. Other text, including an absolute path
    // to a missing file, is tried as a file of the synced folder and copied out first.
    if (!(file.is_absolute() && std::filesystem::exists(file, ec))) {
        // Eight random bytes, sixteen hex digits in the name, keep two requests at once from
        // sharing one incoming file.
        std::array<std::uint8_t, 8> tag{};
        velkaron_crypto::random::fill_random(tag);
        file = pictures_dir(hub->paths.data_dir) / ("incoming-" + velkaron_encoding::text::hex(tag));
        // Only this user reads what the folder holds.
        std::filesystem::create_directories(file.parent_path(), ec);
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
        // Set before the save, so that a copy broken off halfway is removed as well.
        incoming.path = file;
        auto saved = co_await onefolder::save(hub, trimmed, file.string(), std::nullopt);
        if (!saved) co_return std::unexpected(Error(trimmed + " is not a file here: " + saved.error().message()));
    }
    // Checked before the file is encoded; exactly 16777216 bytes still pass.
    if (const auto size = std::filesystem::file_size(file, ec); !ec && size > PICTURE_MOST) {
        co_return std::unexpected(Error("that file is too big for a picture (16 MB at most)"));
    }
    std::vector<std::filesystem::path> one{file};
    auto stored = co_await contacts::encode_attachments(hub, account, std::move(one));
    incoming.drop();
    if (!stored) co_return std::unexpected(stored.error());
    if (stored->empty()) co_return std::unexpected(Error("nothing was read"));
    auto blob = velkaron_blob::reference::BlobRef::from_record(stored->front().content);
    if (!blob) co_return std::unexpected(Error("nothing was read"));
    // With a null fetch source the chunks are read from the hub's store alone, so this must come
    // after the encoding.
    auto caching = hub->runtime.spawn_blocking([hub, b = *blob] { return write_cache(*hub, b, nullptr); });
    auto in_cache = co_await std::move(caching);
    if (!in_cache) co_return std::unexpected(Error("caching the picture stopped: " + in_cache.error().message));
    if (!*in_cache) co_return std::unexpected(in_cache->error());
    auto ops = picture_set::picture_ops(*hub, contact.identity, velkaron_encoding::value::Value(blob->to_record()));
    // Written last, with the file already cached: the names task, going through the contacts after
    // this change, finds the picture there and does not fetch it.
    if (auto w = hub->write_and_push(account, std::move(ops)); !w) co_return std::unexpected(w.error());
    co_return Out{picture(hub->paths.data_dir, blob->to_record())};
}

}  // namespace velkarond::names

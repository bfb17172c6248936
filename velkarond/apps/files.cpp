/*
 * Brings a local file into the object store for a program, and writes a stored file out to a path
 * the program names. Storing checks write permission, derives a secret from the space's current
 * epoch key, reads the file on a blocking thread and keeps the resulting reference under a handle.
 * Fetching looks that handle up, checks it against the calling program and tries one source after
 * another until an attempt succeeds. Both requests share the table in hub->apps, guarded by
 * files_mutex, so a fetch works only for a reference already kept there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "blob/reader.hpp"
#include "blob/writer.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::apps {

namespace files_cpp {

using velkaron_blob::reference::BlobRef;

// Closes the descriptor at the end of the work.
struct Closing {
    // The destructor covers each return of put after the open, errors included. A copy would close
    // the same descriptor twice, so the object stays where it is made.
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

std::string system_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The file's blob in the store. A link, folder, FIFO, socket or device is
// refused: a FIFO would hold the thread, a device might never end.
std::expected<BlobRef, Error> put(velkaron_blob::store::ObjectStore& store,
                                  velkaron_blob::convergent::ConvergenceSecret secret, const std::string& path) {
    // O_NOFOLLOW makes a link in the last part of the path fail with ELOOP. O_NONBLOCK lets the
    // open of a FIFO return at once instead of waiting for a writer, so the type check below is
    // reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may allocate and change errno.
        const int e = errno;
        if (e == ELOOP) return std::unexpected(Error(path + " is not a file"));
        return std::unexpected(Error("cannot read " + path + ": " + system_text(e)));
    }
    Closing closing{fd};
    struct stat meta {};
    // The type is asked of the open descriptor, not of the path, so the file checked is the file
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &meta) != 0) return std::unexpected(Error(system_text(errno)));
    if (!S_ISREG(meta.st_mode)) return std::unexpected(Error(path + " is not a file"));
    velkaron_blob::writer::BlobWriter writer(store, std::move(secret));
    writer.set_threads(velkaron_blob::writer::default_threads());
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        // A read may return less than the buffer holds, so only the first got bytes are passed on.
        // A file of 1,048,581 bytes can come as 1,048,576, then 5, then 0, which ends the loop. An
        // empty file ends it at once, and finish still runs.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Error("cannot read " + path + ": " + system_text(errno)));
        }
        if (got == 0) break;
        if (auto w = writer.write_all(std::span(buffer).first(static_cast<std::size_t>(got))); !w)
            return std::unexpected(Error(w.error().message()));
    }
    auto done = std::move(writer).finish();
    if (!done) return std::unexpected(Error(done.error().message()));
    return done->blob;
}

}  // namespace files_cpp

// Fails when the space is not open, has no epoch, or has an epoch whose key is not in the keyring;
// the last two give the same message.
std::expected<velkaron_blob::convergent::ConvergenceSecret, Error> secret(daemon::Daemon& hub, const Id& space) {
    auto core = hub.core();
    const auto* open = whole(*core, space);
    if (!open) return std::unexpected(Error("that space is not open here"));
    const auto& epoch = open->epoch();
    const auto* key = epoch ? open->keyring().get(epoch->epoch) : nullptr;
    if (!key) return std::unexpected(Error("that space has no key yet"));
    return velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(key->bytes());
}

asio::awaitable<Result> file_put(const Hub& hub, Conn& conn, const Record& args) {
    auto space = space_of(*hub, conn, args, 1);
    if (!space) co_return std::unexpected(space.error());
    if (!space->may_write) co_return std::unexpected(no(NOT_NOW, "this program may not change that space"));
    auto path = text_arg(args, 2, "from");
    if (!path) co_return std::unexpected(path.error());
    auto key = secret(*hub, space->space);
    if (!key) co_return std::unexpected(failed(key.error()));
    auto store = hub->net ? hub->net->objects : nullptr;
    if (!store) co_return std::unexpected(no(FAILED, "the object store is not open"));
    // The work owns all it uses: its own Hub keeps the daemon alive while the thread runs, and
    // path and key are moved or copied in. It is mutable so that the key can be moved on into put.
    auto work = [hub, store, key = std::move(*key), from = *path]() mutable {
        return files_cpp::put(*store, std::move(key), from);
    };
    auto ran = co_await hub->runtime.spawn_blocking(std::move(work));
    // Two results are nested: the outer one tells whether the blocking task ran, the inner one
    // whether put succeeded.
    if (!ran) co_return std::unexpected(failed(ran.error()));
    if (!*ran) co_return std::unexpected(failed(ran->error()));
    Record reference = (*ran)->to_record();
    // The handle is computed before the reference is moved into the table. It depends on the
    // program, so the same file stored by two programs gets two handles.
    const Handle h = file_handle(*hub, conn.program, space->space, reference);
    const std::uint64_t size = (*ran)->size;
    {
        auto files = lock(hub->apps->files_mutex);
        hub->apps->files.keep(h, space->space, std::move(reference), conn.number);
    }
    co_return Record().with(2, Bytes(h.begin(), h.end())).with(3, size);
}

asio::awaitable<Result> file_get(const Hub& hub, Conn& conn, const Record& args) {
    auto space = space_of(*hub, conn, args, 1);
    if (!space) co_return std::unexpected(space.error());
    auto wanted = bytes_arg(args, 2, "a file");
    if (!wanted) co_return std::unexpected(wanted.error());
    auto to = text_arg(args, 3, "to");
    if (!to) co_return std::unexpected(to.error());
    // Copied out under the lock, since the entry belongs to the table and the lock must not be
    // held across the co_await further down.
    std::optional<Record> reference;
    {
        auto files = lock(hub->apps->files_mutex);
        if (const auto* entry = hub->apps->files.get(*wanted, space->space)) reference = entry->reference;
    }
    // Only this program's own handle of the file counts.
    if (!reference || !same(file_handle(*hub, conn.program, space->space, *reference), *wanted))
        co_return std::unexpected(no(FAILED, "no file of that space has that handle: list its nodes first"));
    auto blob = velkaron_blob::reference::BlobRef::from_record(*reference);
    if (!blob) co_return std::unexpected(no(FAILED, "that file cannot be read"));
    std::vector<Id> present;
    {
        auto core = hub->core();
        // If the space has closed since it was resolved, the list stays empty and only the general
        // attempt below is left.
        if (const auto* open = whole(*core, space->space)) present = open->present();
    }
    const auto in_touch = hub->sessions ? hub->sessions->people_in_touch() : std::set<Id>{};
    // Members in touch are tried first, in the order of present, and the empty entry, a fetch tied
    // to no contact, comes last. With A, B and C present and only B in touch, the attempts are B,
    // then none.
    std::vector<std::optional<Id>> attempts;
    for (const auto& who : present)
        if (in_touch.contains(who)) attempts.emplace_back(who);
    attempts.emplace_back(std::nullopt);
    auto store = hub->net ? hub->net->objects : nullptr;
    if (!store) co_return std::unexpected(no(FAILED, "the object store is not open"));
    std::optional<Error> last;
    constexpr auto priority = velkaron_link::session::Priority::Interactive;
    for (const auto& who : attempts) {
        // Each attempt builds its own fetcher and reader, so nothing of a failed one carries over
        // except its error.
        auto work = [hub, store, who, ref = *blob, path = *to]() -> std::expected<std::uint64_t, Error> {
            auto fetcher = who ? fetch::Fetcher::from_contact(hub, priority, *who) : fetch::Fetcher(hub, priority);
            velkaron_blob::reader::BlobReader reader(*store, fetcher, ref);
            auto wrote = contacts::write_new(path, std::ref(reader));
            if (!wrote) return std::unexpected(wrote.error());
            return ref.size;
        };
        auto ran = co_await hub->runtime.spawn_blocking(std::move(work));
        // A task that could not run ends the request; a fetch that failed only moves on to the
        // next source.
        if (!ran) co_return std::unexpected(failed(ran.error()));
        if (*ran) co_return Record().with(2, **ran);
        last = ran->error();
    }
    // The attempts hold at least the empty entry, so last is set whenever the loop runs out. The
    // program sees the error of the final attempt only.
    co_return std::unexpected(failed(*last));
}

}  // namespace velkarond::apps

// Attachments: files into blobs of a space, blobs out into new files.

#include "velkarond/contacts/attachments.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "blob/convergent.hpp"
#include "blob/writer.hpp"
#include "crypto/secret.hpp"
#include "encoding/text_unicode.hpp"
#include "velkarond/contacts/contacts_log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::contacts {

namespace attachment_files {

namespace fops = velkaron_platform::file_ops;

// Wraps an errno number in the system category, so that it compares equal to a file operation's
// error only when both number and category match.
std::error_code sys(int e) { return {e, std::system_category()}; }

std::string shown(const std::filesystem::path& p) { return p.string(); }

// The whole span, retrying short writes; a write that takes nothing fails.
std::expected<void, std::error_code> write_whole(FileOps& ops, int fd, std::span<const std::uint8_t> bytes) {
    // The span shrinks by what each write took: of 10 bytes, a write of 4 leaves 6 for the next
    // round. An empty span succeeds without a write.
    while (!bytes.empty()) {
        auto wrote = ops.write(fd, bytes);
        if (!wrote) {
            // An interrupted write took nothing, so the same span is offered again.
            if (wrote.error() == sys(EINTR)) continue;
            return std::unexpected(wrote.error());
        }
        // Without this a write that keeps taking nothing would loop for ever.
        if (*wrote == 0) return std::unexpected(sys(EIO));
        bytes = bytes.subspan(*wrote);
    }
    return {};
}

Error there_already(const std::filesystem::path& target) { return Error(shown(target) + " is there already"); }

// Errs towards yes: any stat error other than ENOENT, such as a directory that may not be
// searched, counts as something being there, and the save is refused.
bool exists(FileOps& ops, const std::filesystem::path& p) {
    auto st = ops.stat(p, false);
    return st.has_value() || st.error() != sys(ENOENT);
}

// Moves the temporary file to the target unless a file is there by now.
std::expected<void, std::error_code> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With RENAME_NOREPLACE the kernel checks and renames in one step, failing with EEXIST where a
    // plain rename would replace the file.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(sys(errno));
}

// Gives the finished temporary file its final name. A hard link comes first, since link fails with
// EEXIST rather than replace anything. After a link the ".part" name still exists and write_new
// removes it; after the fallback rename that name is already gone.
std::expected<void, Error> into_place(FileOps& ops, const std::filesystem::path& part,
                                      const std::filesystem::path& target) {
    const auto cannot = [&](std::error_code e) {
        return std::unexpected(Error("cannot save it at " + shown(target) + ": " + e.message(), e));
    };
    auto linked = ops.link(part, target);
    if (linked) return {};
    const auto e = linked.error();
    if (e == sys(EEXIST)) return std::unexpected(there_already(target));
    // These two errors are taken to mean that hard links are not to be had here, and lead on to
    // the rename. Every other error ends the save.
    if (e != sys(EPERM) && e != sys(EOPNOTSUPP)) return cannot(e);
    // Gives the plain answer early. A file that appears after this look is still caught by the
    // rename's EEXIST.
    if (exists(ops, target)) return std::unexpected(there_already(target));
    auto renamed = rename_new(part, target);
    if (renamed) return {};
    if (renamed.error() == sys(EEXIST)) return std::unexpected(there_already(target));
    return cannot(renamed.error());
}

// A blob goes range by range through write_out; bytes in hand are written in one call to
// write_whole. Neither syncs nor closes the descriptor, which stays with the caller.
std::expected<void, Error> fill(FileOps& ops, int fd, Source& source) {
    if (auto* reader = std::get_if<std::reference_wrapper<velkaron_blob::reader::BlobReader>>(&source)) {
        return write_out(reader->get(), fd, ops);
    }
    auto wrote = write_whole(ops, fd, std::get<std::span<const std::uint8_t>>(source));
    if (!wrote) return std::unexpected(Error("cannot write it: " + wrote.error().message(), wrote.error()));
    return {};
}

}  // namespace attachment_files

// Asks for at most READ_RANGE bytes at a time, so a large blob is never held whole in memory. A
// size of 2,500,000 is asked for as 1,048,576, again 1,048,576, then 402,848 bytes. On failure the
// ranges already written stay in the file; write_new discards them with the temporary file.
std::expected<void, Error> copy_ranges(const RangeRead& read, std::uint64_t size, int fd, FileOps& ops) {
    std::uint64_t offset = 0;
    const auto unfetched = [] {
        return std::unexpected(Error("part of it could not be fetched; try again when they are online"));
    };
    while (offset < size) {
        auto range = read(offset, std::min(READ_RANGE, size - offset));
        if (!range) {
            // The reader's own reason goes only to the log; the caller gets the general message
            // about trying again.
            contacts_log().debug("reading an attachment: {}", range.error());
            return unfetched();
        }
        // A reader that gives nothing before the end would keep this loop
        // asking for ever.
        if (range->empty()) {
            contacts_log().debug("reading an attachment: no bytes at offset {} of {}", offset, size);
            return unfetched();
        }
        auto wrote = attachment_files::write_whole(ops, fd, *range);
        if (!wrote) return std::unexpected(Error("cannot write it: " + wrote.error().message(), wrote.error()));
        // Advances by what came, not by what was asked, so a short range is followed by a request
        // for the bytes just after it.
        offset += range->size();
    }
    return {};
}

std::expected<void, Error> write_out(velkaron_blob::reader::BlobReader& reader, int fd, FileOps& ops) {
    // Adapts the blob reader to the plain function copy_ranges takes, turning its error into text.
    // It holds the reader by reference, which is enough because copy_ranges finishes before this
    // returns.
    const RangeRead read = [&](std::uint64_t offset,
                               std::uint64_t length) -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto range = reader.read_range(offset, length);
        if (!range) return std::unexpected(range.error().message());
        return std::move(*range);
    };
    return copy_ranges(read, reader.blob().size, fd, ops);
}

// Order matters throughout: look for the target, create the temporary file, fill it, sync it,
// close it, and only then give it the target's name. The target name therefore never stands for a
// half-written file.
std::expected<void, Error> write_new(const std::filesystem::path& target, Source source, FileOps& ops) {
    using namespace attachment_files;
    // Spares the copying when the answer is already known. The check that holds against a file
    // appearing later is in into_place.
    if (exists(ops, target)) return std::unexpected(there_already(target));
    std::filesystem::path part = target;
    part += ".part";
    // For "a.txt" this makes "a.txt.part". Creation fails if that name is taken, and the return
    // below comes before the unlink, so a file this call did not create is not deleted.
    auto created = ops.create_exclusive(part, 0644);
    if (!created) {
        return std::unexpected(Error("cannot save it at " + shown(target) + ": " + created.error().message(),
                                     created.error()));
    }
    // Run as a lambda so that each return inside it, good or bad, still reaches the unlink that
    // follows.
    const auto written = [&]() -> std::expected<void, Error> {
        fops::Fd fd(ops, *created);
        if (auto filled = fill(ops, fd.get(), source); !filled) return filled;
        if (auto synced = ops.fsync(fd.get()); !synced) {
            return std::unexpected(Error("cannot save it at " + shown(target) + ": " + synced.error().message(),
                                         synced.error()));
        }
        // Closed by hand instead of by the destructor, because close can itself report a failed
        // write, and that must stop the file from being put in place.
        if (auto closed = fd.close(); !closed) {
            return std::unexpected(Error("cannot save it at " + shown(target) + ": " + closed.error().message(),
                                         closed.error()));
        }
        return into_place(ops, part, target);
    }();
    (void)ops.unlink(part);
    return written;
}

std::expected<velkaron_space::relationship::Attachment, Error> encode_file(velkaron_blob::store::ObjectStore& store,
                                                                           std::span<const std::uint8_t, 32> epoch_key,
                                                                           const std::filesystem::path& path) {
    auto& ops = velkaron_platform::file_ops::system_ops();
    // Non-blocking, so that opening a FIFO does not wait for a writer; a
    // regular file reads the same either way.
    auto opened = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(Error("cannot read " + path.string() + ": " + opened.error().message(),
                                              opened.error()));
    velkaron_platform::file_ops::Fd fd(ops, *opened);
    // Asks about the open descriptor, not the path, so the file examined is the one read even if
    // the path is pointed elsewhere meanwhile.
    auto meta = ops.fstat(fd.get());
    if (!meta) return std::unexpected(Error::io("cannot read " + path.string(), meta.error()));
    if (meta->type != velkaron_platform::file_ops::FileType::Regular) {
        return std::unexpected(Error(path.string() + " is not a file"));
    }
    const auto name = path.filename();
    if (name.empty()) return std::unexpected(Error(path.string() + " has no name"));
    velkaron_blob::writer::BlobWriter writer(store, velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(epoch_key));
    writer.set_threads(velkaron_blob::writer::default_threads());
    std::vector<std::uint8_t> buffer(READ_RANGE);
    std::uint64_t offset = 0;
    // Reads until a read gives nothing instead of trusting the size from fstat, so a file that
    // grows or shrinks meanwhile is taken up to the end actually met.
    for (;;) {
        auto got = ops.pread(fd.get(), buffer, offset);
        if (!got) {
            if (got.error() == attachment_files::sys(EINTR)) continue;
            return std::unexpected(Error::io("cannot read " + path.string(), got.error()));
        }
        if (*got == 0) break;
        // Only the first bytes are new; the rest of the buffer may still hold data from the read
        // before.
        if (auto w = writer.write_all(std::span(buffer).first(*got)); !w) return std::unexpected(Error(w.error().message()));
        offset += *got;
    }
    auto done = std::move(writer).finish();
    if (!done) return std::unexpected(Error(done.error().message()));
    velkaron_space::relationship::Attachment a;
    // A Linux file name is bytes and need not be UTF-8, so it is converted before going into the
    // record. The media type is judged from the converted name.
    const std::string raw = name.string();
    a.name = velkaron_encoding::text::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    a.kind = media_type(a.name);
    a.content = done->blob.to_record();
    return a;
}

asio::awaitable<std::expected<std::vector<velkaron_space::relationship::Attachment>, Error>> encode_attachments(
    std::shared_ptr<daemon::Daemon> hub, Key32 space, std::vector<std::filesystem::path> paths) {
    using Out = std::expected<std::vector<velkaron_space::relationship::Attachment>, Error>;
    if (paths.empty()) co_return Out{};
    velkaron_crypto::secret::Secret<32> key;
    {
        // The key is copied out because the pointer into the keyring should not outlive this
        // handle on the core. The handle goes at the end of the block, before the slow work is
        // awaited.
        auto core = hub->core();
        const auto* open = core::open_in(core->holders, space);
        if (!open) co_return std::unexpected(Error("that space is not open yet"));
        const auto& epoch = open->epoch();
        const auto* epoch_key = epoch ? open->keyring().get(epoch->epoch) : nullptr;
        if (!epoch_key) co_return std::unexpected(Error("that space has no key yet"));
        std::ranges::copy(epoch_key->bytes(), key.bytes().begin());
    }
    auto store = hub->net ? hub->net->objects : nullptr;
    if (!store) co_return std::unexpected(Error("the object store is not open"));
    // The job owns its store pointer, key and paths, so it needs nothing from this coroutine's
    // frame while it runs on another thread.
    auto job = [store, key = std::move(key), paths = std::move(paths)]() -> Out {
        std::vector<velkaron_space::relationship::Attachment> out;
        for (const auto& p : paths) {
            auto one = encode_file(*store, key.bytes(), p);
            if (!one) return std::unexpected(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    };
    // Two layers of result: the outer error means the job did not complete, the inner one is the
    // job's own answer.
    auto ran = co_await hub->runtime.spawn_blocking(std::move(job));
    if (!ran) co_return std::unexpected(Error("storing the files stopped: " + ran.error().message));
    co_return std::move(*ran);
}

}  // namespace velkarond::contacts

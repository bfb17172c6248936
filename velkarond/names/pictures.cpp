// The picture cache and the back-off of pictures that cannot be fetched.

#include "velkarond/names/pictures.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::names {

namespace picture_cache {

namespace fops = velkaron_platform::file_ops;

// The values ending() returns, and so the names a finished file can have. The extension "part" is
// not among them, so a file still being written is not taken for a picture. An ending added there
// must be added here, or its files would not be found and would be fetched again.
constexpr std::array<const char*, 5> ENDINGS{"jpg", "png", "gif", "webp", "img"};

std::filesystem::path named(const std::filesystem::path& dir, const Key32& id, std::string_view extension) {
    return dir / (velkaron_encoding::text::hex(id) + "." + std::string(extension));
}

std::optional<std::filesystem::path> found(const std::filesystem::path& dir, const Key32& id) {
    for (const char* e : ENDINGS) {
        auto p = named(dir, id, e);
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// Blob ids being written into a cache, one writer each: two contacts with
// one picture, or the names task beside `set_picture`, must not write one
// ".part" file at once.
class Writers {
  public:
    // The hold on one key, from take until destruction, so that it ends on each return path of the
    // writer. It keeps a reference to its Writers, which must outlive it.
    class Turn {
      public:
        Turn(Writers& w, std::string key) : w_(w), key_(std::move(key)) {}
        ~Turn() {
            {
                std::lock_guard g(w_.mutex_);
                w_.busy_.erase(key_);
            }
            // All waiters are woken because they wait for different keys on one condition
            // variable: waking a single one could pick a thread whose key is still busy, and the
            // right one would sleep on.
            w_.freed_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        Writers& w_;
        std::string key_;
    };

    // Blocks the calling thread until the key is free and marks it busy under the same lock, so
    // two callers cannot both find it free. A thread asking for a key it already holds would wait
    // forever.
    std::unique_ptr<Turn> take(std::string key) {
        std::unique_lock g(mutex_);
        freed_.wait(g, [&] { return !busy_.contains(key); });
        busy_.insert(key);
        return std::make_unique<Turn>(*this, std::move(key));
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::string> busy_;
};

// One set for the whole process, so that the names task and the requests meet in it. The keys
// include the directory, which keeps the caches of different data directories apart.
Writers& writers() {
    static Writers w;
    return w;
}

// Writes the blob to its part file and returns that path for the caller to rename. The caller must
// hold the turn for this id, since the part name is the same for each of its writers.
std::expected<std::filesystem::path, Error> write_part(const std::filesystem::path& dir,
                                                       velkaron_blob::reader::BlobReader& reader,
                                                       const Key32& id) {
    auto& ops = fops::system_ops();
    const auto part = named(dir, id, "part");
    (void)ops.unlink(part);
    auto opened = ops.open_create(part, O_WRONLY | O_TRUNC, 0600);
    if (!opened) return std::unexpected(Error::io("cannot write " + part.string(), opened.error()));
    fops::Fd fd(ops, *opened);
    // Failures after the opening go through here, so that a half-written part does not stay
    // behind.
    const auto failed = [&](Error e) -> std::expected<std::filesystem::path, Error> {
        (void)fd.close();
        (void)ops.unlink(part);
        return std::unexpected(std::move(e));
    };
    if (auto out = contacts::write_out(reader, fd.get(), ops); !out) return failed(out.error());
    // Flushed before the rename gives the file its final name: found() goes by names alone, so a
    // picture cut short by a crash would be taken as complete.
    if (auto synced = ops.fsync(fd.get()); !synced) return failed(Error::io("cannot write " + part.string(), synced.error()));
    if (auto closed = fd.close(); !closed) return failed(Error::io("cannot write " + part.string(), closed.error()));
    return part;
}

}  // namespace picture_cache

std::filesystem::path pictures_dir(const std::filesystem::path& data_dir) { return data_dir / "pictures"; }

std::optional<std::filesystem::path> cached(const std::filesystem::path& data_dir,
                                            const velkaron_encoding::value::Record& picture) {
    const auto blob = velkaron_blob::reference::BlobRef::from_record(picture);
    if (!blob) return std::nullopt;
    return picture_cache::found(pictures_dir(data_dir), blob->id);
}

std::optional<std::string> picture(const std::filesystem::path& data_dir,
                                   const std::optional<velkaron_encoding::value::Record>& value) {
    if (!value) return std::nullopt;
    auto path = cached(data_dir, *value);
    if (!path) return std::nullopt;
    return path->string();
}

std::string ending(std::span<const std::uint8_t> b) {
    // The length is checked first, so a short or empty input matches nothing and ends as img. The
    // cast is needed because a char such as \xff is negative where char is signed and would not
    // equal the byte 255.
    const auto starts = [&](std::size_t at, std::string_view s) {
        return b.size() >= at + s.size() &&
               std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
    };
    if (starts(0, "\xff\xd8\xff")) return "jpg";
    if (starts(0, "\x89PNG")) return "png";
    if (starts(0, "GIF8")) return "gif";
    // Other formats begin with RIFF too, so bytes 8 to 11 decide; this is why twelve bytes are
    // read from the file.
    if (b.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP")) return "webp";
    return "img";
}

std::expected<std::filesystem::path, Error> write_cache_in(const std::filesystem::path& data_dir,
                                                           velkaron_blob::store::ObjectStore& store,
                                                           const velkaron_blob::reference::BlobRef& blob,
                                                           velkaron_blob::reader::Fetch& fetch) {
    namespace fops = velkaron_platform::file_ops;
    auto& ops = fops::system_ops();
    const auto dir = pictures_dir(data_dir);
    if (auto made = fops::create_directories(ops, dir); !made) {
        return std::unexpected(Error::io("cannot make " + dir.string(), made.error()));
    }
    // Held until the return, so that check, copy and rename are one step to others wanting this
    // blob, and the next in line finds the finished file.
    const auto turn = picture_cache::writers().take((dir / velkaron_encoding::text::hex(blob.id)).string());
    // Written while this one waited for its turn.
    if (auto done = picture_cache::found(dir, blob.id)) return *done;
    velkaron_blob::reader::BlobReader reader(store, fetch, blob);
    auto part = picture_cache::write_part(dir, reader, blob.id);
    if (!part) return std::unexpected(part.error());
    // If the part cannot be opened or read back, got stays 0 and the picture is still cached, as
    // img.
    std::array<std::uint8_t, 12> first{};
    std::size_t got = 0;
    if (auto opened = ops.open(*part, O_RDONLY)) {
        fops::Fd fd(ops, *opened);
        if (auto n = ops.pread(fd.get(), first, 0)) got = *n;
    }
    const auto target = picture_cache::named(dir, blob.id, ending(std::span(first).first(got)));
    // Both names are in one directory, so the file appears under its final name whole or not at
    // all.
    if (auto moved = ops.rename(*part, target); !moved) {
        (void)ops.unlink(*part);
        return std::unexpected(Error::io("cannot write " + target.string(), moved.error()));
    }
    return target;
}

std::expected<std::filesystem::path, Error> write_cache(daemon::Daemon& hub,
                                                        const velkaron_blob::reference::BlobRef& blob,
                                                        velkaron_blob::reader::Fetch* fetch) {
    if (!hub.net || !hub.net->objects) return std::unexpected(Error("the object store is not open"));
    velkaron_blob::reader::NoFetch none;
    return write_cache_in(hub.paths.data_dir, *hub.net->objects, blob, fetch ? *fetch : none);
}

void Backoff::failed(const Key32& id, Clock::time_point now) {
    auto it = entries_.find(id);
    // With the default first delay the waits are 10, 20, 40, 80, 160, 320 and then 600 s, since
    // twice 320 is over the cap.
    const Clock::duration delay = it == entries_.end() ? first_ : std::min(it->second.delay * 2, most_);
    entries_[id] = Entry{now + delay, delay};
}

bool Backoff::due(const Key32& id, Clock::time_point now) const {
    const auto it = entries_.find(id);
    return it == entries_.end() || now >= it->second.next;
}

std::optional<Backoff::Entry> Backoff::entry(const Key32& id) const {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velkarond::names

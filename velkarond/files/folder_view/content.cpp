// File contents in and out of the folder view: encoding a byte source as
// inline bytes or a blob, local trees read without following links, and a
// blob read back as a stream whose missing pieces are fetched.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "blob/writer.hpp"
#include "encoding/text_unicode.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::onefolder {

namespace files = velkaron_space::files;

namespace onefolder_content {

// Size of the stack buffer encode uses for each read once the content goes into a blob.
constexpr std::size_t PIECE = 8192;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The errno value travels in the error as a code beside the text, so a caller can test the cause
// without parsing the message.
Error cannot_read(std::string_view path, int error) {
    return Error("cannot read " + std::string(path) + ": " + system_text(error),
                 std::error_code(error, std::generic_category()));
}

// Lossy: bytes that are not valid UTF-8 are replaced, so the result suits display and storage but
// may no longer open the file it came from.
std::string text_of(std::string_view bytes) {
    return velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An open descriptor, closed when dropped.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whole milliseconds since 1970: 12 s and 345,678,901 ns give 12345. An earlier time gives none,
// because the unsigned cast would turn it into a huge value.
std::optional<std::uint64_t> mtime_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Keeps only whether the owner may write: 420 is octal 0644 and 292 is 0444. Execute bits are
// dropped, so 0755 becomes 420 and 0555 becomes 292.
std::uint32_t mode_of(const struct stat& st) { return (st.st_mode & S_IWUSR) ? 420 : 292; }

}  // namespace onefolder_content

using namespace onefolder_content;

// `expected` only picks the starting path; the bytes that really arrive decide the rest. With 10
// expected and 3000 given, the head fills to 1024 and is handed to the blob writer, followed by
// the other 1976. An expected size of 1024 or more goes straight to a blob, even if the source
// then gives less.
Result<Content> encode(const ByteSource& source, std::uint64_t expected,
                       const velkaron_blob::convergent::ConvergenceSecret& secret,
                       velkaron_blob::store::ObjectStore& store, bool force_blob) {
    Bytes head;
    if (expected < INLINE_LIMIT && !force_blob) {
        // Never more than the inline limit in memory, whatever the size said.
        head.resize(INLINE_LIMIT);
        std::size_t have = 0;
        for (;;) {
            // The free tail is never empty here, since the loop leaves once the head is full. An
            // empty buffer would bring back 0 and be mistaken for the end.
            auto got = source(std::span(head).subspan(have));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) {
                head.resize(have);
                return Content::inline_bytes(std::move(head));
            }
            have += *got;
            // A full head goes to a blob without asking whether more follows, so a source of
            // exactly 1024 bytes becomes a blob and 1023 stays inline.
            if (have == INLINE_LIMIT) break;
        }
    }
    velkaron_blob::writer::BlobWriter writer(store, secret);
    // The source cannot be rewound, so the bytes already taken must be written before the loop
    // below reads on. The head is empty when the inline attempt was skipped.
    if (!head.empty()) {
        if (auto w = writer.write_all(head); !w) return std::unexpected(Error(w.error().message()));
    }
    std::array<std::uint8_t, PIECE> piece{};
    for (;;) {
        auto got = source(piece);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (auto w = writer.write_all(std::span(piece).first(*got)); !w) return std::unexpected(Error(w.error().message()));
    }
    auto done = std::move(writer).finish();
    if (!done) return std::unexpected(Error(done.error().message()));
    files::BlobRef ref;
    ref.root = done->blob.id;
    std::ranges::copy(done->blob.key.bytes(), ref.key.begin());
    // The size comes from the finished blob and not from `expected`, which may differ from what
    // was read.
    ref.size = done->blob.size;
    ref.levels = static_cast<std::uint32_t>(done->blob.levels);
    return Content::blob(ref);
}

Result<Content> encode_file(const std::string& path, const velkaron_blob::convergent::ConvergenceSecret& secret,
                            velkaron_blob::store::ObjectStore& store) {
    // Non-blocking so that opening a FIFO does not wait for a writer.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) return std::unexpected(cannot_read(path, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(Error(system_text(errno)));
    // Tested on the open descriptor, so the type and size belong to the very file that is read,
    // even if the path is replaced meanwhile. Directories also open read-only and are refused
    // here.
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error("cannot read " + path + ": it is not a regular file"));
    // Blocking mode is restored because the source below treats every error but EINTR as final,
    // and EAGAIN would end the read.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(cannot_read(path, errno));
    const ByteSource source = [&](std::span<std::uint8_t> into) -> Result<std::size_t> {
        for (;;) {
            const auto n = ::read(file.fd, into.data(), into.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(cannot_read(path, errno));
        }
    };
    // The size is a snapshot. A file that grows or shrinks during the read is still encoded by its
    // actual bytes.
    return encode(source, static_cast<std::uint64_t>(st.st_size), secret, store, false);
}

// Describes the tree without reading file contents. Whatever is neither a link nor a directory is
// listed as a file, so a FIFO gets through here and is refused by encode_file.
Result<LocalItem> read_local(const std::string& path, std::string name) {
    // An explicit stack: a deep tree cannot exhaust the thread's own.
    struct Pending {
        std::string path;
        // Points into the parent's children, so that vector must not change size once its entries
        // are on the stack.
        LocalItem* item;
    };
    LocalItem top;
    top.name = std::move(name);
    std::vector<Pending> stack{{path, &top}};
    while (!stack.empty()) {
        const Pending at = std::move(stack.back());
        stack.pop_back();
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is recorded and not entered, and a
        // link cycle cannot loop.
        if (::lstat(at.path.c_str(), &st) != 0) return std::unexpected(cannot_read(at.path, errno));
        LocalItem& item = *at.item;
        if (S_ISLNK(st.st_mode)) {
            // The spare byte reveals truncation: a result that fills the buffer may be cut short.
            // For a reported size of 5 the buffer is 6; if the target has since grown to 9,
            // readlink returns 6, the buffer doubles to 12 and the next call returns 9.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            for (;;) {
                const auto n = ::readlink(at.path.c_str(), target.data(), target.size());
                if (n < 0) return std::unexpected(Error(system_text(errno)));
                if (static_cast<std::size_t>(n) < target.size()) {
                    target.resize(static_cast<std::size_t>(n));
                    break;
                }
                target.resize(target.size() * 2);
            }
            item.type = LocalItem::Type::Link;
            item.target = text_of(target);
        } else if (S_ISDIR(st.st_mode)) {
            item.type = LocalItem::Type::Folder;
            DIR* dir = ::opendir(at.path.c_str());
            if (!dir) return std::unexpected(Error(system_text(errno)));
            std::vector<std::string> names;
            // readdir returns null both at the end and on failure; only errno tells them apart, so
            // it is cleared first.
            errno = 0;
            while (const dirent* e = ::readdir(dir)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            // Saved before closedir, which may overwrite errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return std::unexpected(Error(system_text(error)));
            // Sized once, before any pointer to a child is taken.
            item.children.resize(names.size());
            for (std::size_t i = 0; i < names.size(); ++i) item.children[i].name = text_of(names[i]);
            // Pushed last to first so that children are read in listed order.
            for (std::size_t i = names.size(); i-- > 0;) {
                // The path is built from the raw name, not the lossy one, so names that are not
                // valid UTF-8 can still be opened.
                stack.push_back({at.path + "/" + names[i], &item.children[i]});
            }
        } else {
            item.type = LocalItem::Type::File;
            item.path = at.path;
            item.mode = mode_of(st);
            item.mtime = mtime_of(st);
        }
    }
    return top;
}

// The reader is given `*fetch_`, so `fetch_` must stay declared before `reader_`: members are
// initialised in declaration order and destroyed in reverse.
Reading::Reading(velkaron_blob::store::ObjectStore& store, std::unique_ptr<velkaron_blob::reader::Fetch> fetch,
                 velkaron_blob::reference::BlobRef blob)
    : fetch_(std::move(fetch)), reader_(store, *fetch_, blob), size_(blob.size) {}

Result<std::size_t> Reading::read(std::span<std::uint8_t> buffer) {
    if (position_ >= size_ || buffer.empty()) return 0;
    auto got = reader_.read_at(position_, buffer);
    // A piece that neither the store nor any device gave.
    if (!got && got.error().is<velkaron_blob::error::BlobError::Missing>()) {
        return std::unexpected(Error(std::string(NOT_FETCHED)));
    }
    if (!got) return std::unexpected(Error(got.error().message()));
    // Zero bytes before the end must be an error. Returned as 0, it would look like the end to
    // encode, which would store a shortened copy as complete.
    if (*got == 0) return std::unexpected(Error(std::string(NOT_FETCHED)));
    // Moves only after a successful read, so a failed one can be repeated from the same offset.
    position_ += *got;
    return static_cast<std::size_t>(*got);
}

std::unique_ptr<velkaron_blob::reader::Fetch> fetcher_for(const std::shared_ptr<Hub>& hub, const Source& whose) {
    using fetch::Fetcher;
    constexpr auto priority = velkaron_link::session::Priority::Interactive;
    if (const auto* c = std::get_if<Source::Contact>(&whose.v)) {
        return std::make_unique<Fetcher>(Fetcher::from_contact(hub, priority, c->person));
    }
    if (const auto* g = std::get_if<Source::Group>(&whose.v)) {
        return std::make_unique<Fetcher>(Fetcher::from_group(hub, priority, g->space));
    }
    return std::make_unique<Fetcher>(hub, priority);
}

// Re-encodes content under the secret of its destination. Inline bytes pass through unchanged
// unless a blob is forced; a blob is read back through Reading, fetching missing pieces, and
// streamed into encode.
Result<Content> transfer(const std::shared_ptr<Hub>& hub, const Content& content, const Source& whose,
                         const velkaron_blob::convergent::ConvergenceSecret& target, bool force_blob) {
    if (!hub->net || !hub->net->objects) return std::unexpected(Error("the object store is not open"));
    auto& store = *hub->net->objects;
    if (const auto* bytes = content.as_inline()) {
        if (!force_blob) return content;
        std::size_t at = 0;
        const ByteSource source = [&](std::span<std::uint8_t> into) -> Result<std::size_t> {
            // Once everything is copied n is 0, which ends the stream: 500 inline bytes give 500
            // on the first call and 0 on the second.
            const std::size_t n = std::min(into.size(), bytes->size() - at);
            std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
            at += n;
            return n;
        };
        return encode(source, bytes->size(), target, store, true);
    }
    auto ref = velkaron_blob::reference::from_space(*content.as_blob());
    if (!ref) return std::unexpected(Error(std::string(ref.error().message())));
    Reading reading(store, fetcher_for(hub, whose), *ref);
    const ByteSource source = [&](std::span<std::uint8_t> into) { return reading.read(into); };
    // Without forcing, the form may change: a 300-byte blob comes back inline.
    return encode(source, ref->size, target, store, force_blob);
}

}  // namespace velkarond::onefolder

/*
 * Keeps a log file equal to its complete records, with end_ as the length up to which it is known
 * to be good. Opening makes the folders and the file, reads it whole, walks the length headers and
 * cuts the file after the last complete record. An append builds its bytes in memory, and write()
 * checks the file's length against end_, writes and flushes; end_ moves only after that succeeds.
 * A failure makes cut() shorten the file back to end_, and if that cannot be confirmed, broken_
 * stops further appends. Since anything past end_ is cut, a log must have one writer at a time.
 */
#include "velkarond/store/applog.hpp"

#include <fcntl.h>

#include <optional>
#include <string>
#include <utility>

#include "velkarond/hub/logging.hpp"

namespace velkarond::applog {

namespace fops = velkaron_platform::file_ops;
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logger("velkarond::applog"); }

Error io(const fs::path& path, std::error_code code) { return Error::io(path.string(), code); }

Error unexpected_end(const fs::path& path) {
    return Error(path.string() + ": unexpected end of file",
                 std::make_error_code(std::errc::io_error));
}

bool interrupted(const std::error_code& code) { return code == std::errc::interrupted; }

// A folder made here is not durable until its parent's entries are flushed.
Result<void> make_folders(fops::FileOps& ops, const fs::path& dir) {
    // The parent of a bare relative name is empty and stands for the current folder, so the
    // recursion ends here.
    if (dir.empty()) return {};
    auto meta = ops.stat(dir, true);
    if (meta) {
        if (meta->type == fops::FileType::Directory) return {};
        return std::unexpected(io(dir, std::make_error_code(std::errc::not_a_directory)));
    }
    if (meta.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(io(dir, meta.error()));
    }
    const fs::path parent = dir.parent_path();
    if (parent != dir) {
        // Parents come first: with only /a present, /a/b/c makes and flushes b, then c.
        if (auto up = make_folders(ops, parent); !up) return up;
    }
    if (auto made = ops.mkdir(dir, 0700); !made) {
        // Another process may have made the folder after the stat, which is as good as making it
        // here.
        if (made.error() != std::errc::file_exists) return std::unexpected(io(dir, made.error()));
        return {};
    }
    if (parent.empty() || parent == dir) return {};
    if (auto flushed = fops::flush_directory(ops, parent); !flushed) {
        return std::unexpected(io(parent, flushed.error()));
    }
    return {};
}

// Opens the log's file, creating it when missing; a new file's name is made
// durable before the log is used.
Result<fops::Fd> open_file(fops::FileOps& ops, const fs::path& path) {
    // O_APPEND places each write at the file's real end, which is why write() compares that end
    // with end_ first.
    constexpr int flags = O_RDWR | O_APPEND;
    for (;;) {
        auto fd = ops.open(path, flags);
        if (fd) return fops::Fd(ops, *fd);
        if (fd.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(io(path, fd.error()));
        }
        // O_EXCL makes success mean that this call created the file and must flush its folder. If
        // the file appeared in between, the loop goes back and opens it.
        auto made = ops.open_create(path, flags | O_EXCL, 0600);
        if (!made) {
            if (made.error() == std::errc::file_exists) continue;
            return std::unexpected(io(path, made.error()));
        }
        fops::Fd file(ops, *made);
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (auto flushed = fops::flush_directory(ops, parent); !flushed) {
            return std::unexpected(io(parent, flushed.error()));
        }
        return file;
    }
}

Result<ReadBuffer> read_all(fops::FileOps& ops, int fd, const fs::path& path) {
    auto meta = ops.fstat(fd);
    if (!meta) return std::unexpected(io(path, meta.error()));
    // One byte more than the file's size, so that the read that finds its end needs no more room.
    ReadBuffer out(static_cast<std::size_t>(meta->size) + 1);
    for (;;) {
        // A read into no room returns 0 and would pass for the end of the file, so room is made
        // before reading.
        if (out.rest().empty()) out.grow(out.room() * 2);
        auto n = ops.pread(fd, out.rest(), out.size());
        if (!n) {
            if (interrupted(n.error())) continue;
            return std::unexpected(io(path, n.error()));
        }
        if (*n == 0) break;
        out.filled(*n);
    }
    return out;
}

// The caller must have four readable bytes at p. Bytes 05 01 00 00 give 5 + 256 = 261. Each byte
// is widened before its shift, so a high top byte does not overflow a signed int.
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Sets the file's length through a second descriptor and flushes it.
Result<void> set_length(fops::FileOps& ops, const fs::path& path, std::uint64_t length) {
    auto fd = ops.open(path, O_WRONLY);
    if (!fd) return std::unexpected(io(path, fd.error()));
    fops::Fd second(ops, *fd);
    if (auto r = ops.truncate(second.get(), length); !r) return std::unexpected(io(path, r.error()));
    if (auto r = ops.fsync(second.get()); !r) return std::unexpected(io(path, r.error()));
    if (auto r = second.close(); !r) return std::unexpected(io(path, r.error()));
    return {};
}

}  // namespace

// A record of 3 bytes becomes 03 00 00 00 and its bytes, 7 in all.
void put_record(Bytes& buffer, std::span<const std::uint8_t> record) {
    const auto n = static_cast<std::uint32_t>(record.size());
    for (int shift = 0; shift < 32; shift += 8) {
        buffer.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    buffer.insert(buffer.end(), record.begin(), record.end());
}

// Gives each record a copy of its own, so the records outlive the file's buffer, which ends with
// this call.
Result<Opened> AppendLog::open(const fs::path& path, FileOps& ops) {
    auto whole = open_whole(path, ops);
    if (!whole) return std::unexpected(whole.error());
    std::vector<Record> records;
    records.reserve(whole->locs.size());
    for (const Loc& at : whole->locs) {
        const auto bytes = whole->record(at);
        records.push_back(Record{at, Bytes(bytes.begin(), bytes.end())});
    }
    return Opened{std::move(whole->log), std::move(records)};
}

Result<OpenedWhole> AppendLog::open_whole(const fs::path& path, FileOps& ops) {
    if (path.has_parent_path()) {
        if (auto made = make_folders(ops, path.parent_path()); !made) {
            return std::unexpected(made.error());
        }
    }
    auto file = open_file(ops, path);
    if (!file) return std::unexpected(file.error());
    auto content = read_all(ops, file->get(), path);
    if (!content) return std::unexpected(content.error());

    std::vector<Loc> locs;
    const std::uint64_t size = content->size();
    std::uint64_t p = 0;
    // Fewer than 4 bytes left cannot hold a header and count as a torn tail. In a file of 20
    // bytes, a first record of 5 gives Loc{4, 5} and p = 9; a header there saying 10 would need 23
    // bytes, so the file is cut to 9.
    while (p + 4 <= size) {
        const std::uint32_t n = read_u32(content->data() + p);
        if (p + 4 + n > size) break;
        locs.push_back(Loc{p + 4, n});
        p += 4 + static_cast<std::uint64_t>(n);
    }
    if (p != size) {
        log().warn("cutting a torn record at the end of the log path={}", path.string());
        if (auto cut = set_length(ops, path, p); !cut) return std::unexpected(cut.error());
        content->cut(p);
    }
    OpenedWhole opened{AppendLog(path, ops, std::move(*file), p), std::move(*content), std::move(locs)};
    return opened;
}

Result<Loc> AppendLog::append(std::span<const std::uint8_t> record) {
    Bytes buffer;
    buffer.reserve(4 + record.size());
    put_record(buffer, record);
    if (auto w = write(buffer); !w) return std::unexpected(w.error());
    // end_ is still the old end here: at 9, a record of 5 bytes lies at 13, and end_ becomes 18.
    const Loc loc{end_ + 4, static_cast<std::uint32_t>(record.size())};
    end_ += buffer.size();
    return loc;
}

// The places are worked out ahead from end_, which stays as it was if the write fails; then none
// of the records counts as appended. An empty list neither writes nor flushes.
Result<std::vector<Loc>> AppendLog::append_many(std::span<const Bytes> records) {
    std::vector<Loc> locs;
    if (records.empty()) return locs;
    std::size_t total = 0;
    for (const Bytes& r : records) total += 4 + r.size();
    Bytes buffer;
    buffer.reserve(total);
    std::uint64_t position = end_;
    locs.reserve(records.size());
    for (const Bytes& r : records) {
        put_record(buffer, r);
        locs.push_back(Loc{position + 4, static_cast<std::uint32_t>(r.size())});
        position += 4 + r.size();
    }
    if (auto w = write(buffer); !w) return std::unexpected(w.error());
    end_ = position;
    return locs;
}

Result<Bytes> LogReader::read(Loc loc) const {
    Bytes out(loc.len);
    std::size_t done = 0;
    while (done < out.size()) {
        // Reads at an explicit offset, so readers sharing the descriptor do not move a common file
        // position. A short read goes on from where it stopped.
        auto n = ops_->pread(file_->get(), std::span(out).subspan(done), loc.offset + done);
        if (!n) {
            if (interrupted(n.error())) continue;
            return std::unexpected(io(*path_, n.error()));
        }
        if (*n == 0) return std::unexpected(unexpected_end(*path_));
        done += *n;
    }
    return out;
}

Result<void> AppendLog::write(std::span<const std::uint8_t> buffer) {
    if (!broken_) {
        auto meta = ops_->fstat(file_->get());
        if (!meta) return std::unexpected(io(path_, meta.error()));
        // Bytes past end_ would push the new record away from the Loc computed for it, so they are
        // cut first.
        if (meta->size != end_) cut();
    }
    // cut() is not tried again once broken_ is set, so the log refuses appends until it is opened
    // anew.
    if (broken_) {
        return std::unexpected(
            Error(path_.string() + " ends in something that is not a record and could not be removed"));
    }
    std::size_t done = 0;
    std::optional<Error> failure;
    while (done < buffer.size()) {
        auto n = ops_->write(file_->get(), buffer.subspan(done));
        if (!n) {
            if (interrupted(n.error())) continue;
            failure = io(path_, n.error());
            break;
        }
        // Taken as a failure, since repeating a write that makes no progress might never end.
        if (*n == 0) {
            failure = Error(path_.string() + ": write zero", std::make_error_code(std::errc::io_error));
            break;
        }
        done += *n;
    }
    if (!failure) {
        // A failed flush counts like a failed write: the caller is told the record is not there,
        // so its bytes are taken out again.
        if (auto flushed = ops_->fsync(file_->get()); !flushed) failure = io(path_, flushed.error());
    }
    if (failure) {
        cut();
        return std::unexpected(std::move(*failure));
    }
    return {};
}

void AppendLog::cut() {
    log().warn("cutting what a failed write left in the log path={}", path_.string());
    const auto cut = set_length(*ops_, path_, end_);
    const auto meta = ops_->fstat(file_->get());
    // The file is shortened by its path but measured through the log's own descriptor, so a path
    // that now leads to another file does not pass as a successful cut.
    broken_ = !cut || !meta || meta->size != end_;
}

}  // namespace velkarond::applog

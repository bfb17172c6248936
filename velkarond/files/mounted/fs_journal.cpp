// The journal of flushed files: one JSON line per flushed staging file,
// appended and flushed to disk at once or with the next batch, and
// rewritten whole through
// journal.new, a rename and a flush of the folder, so that it is never half
// written.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "encoding/codec.hpp"
#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "velkarond/files/mounted/fs_tree.hpp"

namespace velkarond::fs::tree {

namespace fs_journal {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

namespace fops = velkaron_platform::file_ops;

// A write may take only part of the bytes, so the loop goes on from what is done: of 10 bytes, a
// write that takes 4 is followed by one for the other 6. A call cut short by a signal is repeated.
// Empty input succeeds without a system call.
IoResult<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // Zero bytes taken from a request that is not empty would leave `done` where it is and the
        // loop without end, so it counts as an input/output error.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Gives -1 on failure with errno still set, which callers turn into their result through
// last_error. The mode 0600 matters only when the flags let the call create the file.
int open_file(const Path& path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Sorted, so that a rewrite puts its lines in ascending inode order, whatever order the map gives.
std::vector<std::uint64_t> numbers(const Tree& tree) {
    std::vector<std::uint64_t> out;
    out.reserve(tree.inodes.size());
    for (const auto& [ino, i] : tree.inodes) out.push_back(ino);
    std::ranges::sort(out);
    return out;
}

// The text as the JSON library writes it, quoted, into the line: a line is
// made at every create and change of mode, so without building a document
// for it. Text that is not UTF-8 goes through the library, which replaces
// what does not decode.
void append_string(std::string& out, std::string_view text) {
    if (!velkaron_encoding::codec::valid_utf8(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        // The replacing handler matters: the library's default one throws on text that is not
        // UTF-8.
        out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false,
                                                             nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Compared as unsigned: where char is signed, the bytes of a multi-byte character are
        // negative and would pass for control characters below 0x20.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += DIGITS[b >> 4];
                    out += DIGITS[b & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace fs_journal

Path Tree::journal(const Path& state_dir) { return state_dir / "journal"; }

std::optional<std::string> Tree::journal_record(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i) return std::nullopt;
    return journal_record_as(ino, i->node, i->seen);
}

// The node and the seen ids come from the caller, so that journal_ahead can write a line the inode
// does not match yet; the rest is read from the inode. There is no line for a local item, for
// anything but a file, for a file without a staging file, or for one no longer reachable from the
// root.
std::optional<std::string> Tree::journal_record_as(std::uint64_t ino, const std::optional<NodeId>& node,
                                                   std::span<const Id32> seen_ids) const {
    const auto* i = get(ino);
    if (!i || i->local || !i->kind.is_file() || !i->staged) return std::nullopt;
    const std::string staged = i->staged->path().filename().string();
    // read_back finds the staging file by this exact name. Replaced characters would name another
    // file, so no line is made.
    if (!velkaron_encoding::codec::valid_utf8(
            std::span(reinterpret_cast<const std::uint8_t*>(staged.data()), staged.size()))) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::uint64_t cur = ino;
    // Climbs from the file to the root, whose own name is left out. A parent of 0 means the item
    // hangs in no folder, and the step limit ends a chain that never reaches the root.
    for (std::size_t steps = 0;; ++steps) {
        if (cur == root) break;
        const auto* at = get(cur);
        if (!at || at->parent == 0 || steps >= WALK_LIMIT) return std::nullopt;
        names.push_back(at->synced_name ? *at->synced_name : at->name);
        cur = at->parent;
    }
    // Gathered from the bottom up: for a/b/c the walk pushes c, b, a, and the line needs a, b, c.
    std::ranges::reverse(names);
    std::string line;
    // Each seen id takes 64 hex digits and two quotes, hence 66. This is only an estimate; longer
    // names make the string grow.
    line.reserve(160 + 66 * seen_ids.size());
    line += R"({"path":[)";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) line += ',';
        fs_journal::append_string(line, names[k]);
    }
    line += R"(],"staged":)";
    fs_journal::append_string(line, staged);
    line += R"(,"perm":)";
    // Written in decimal, as JSON has no octal: 0644 stands in the line as 420.
    line += std::to_string(i->perm);
    line += R"(,"node":)";
    if (node) {
        line += '"';
        line += velkaron_encoding::text::hex(*node);
        line += '"';
    } else {
        line += "null";
    }
    line += R"(,"seen":[)";
    for (std::size_t k = 0; k < seen_ids.size(); ++k) {
        line += k ? ",\"" : "\"";
        line += velkaron_encoding::text::hex(seen_ids[k]);
        line += '"';
    }
    line += "]}";
    return line;
}

IoResult<void> Tree::journal_flushed(std::uint64_t ino, bool durable) {
    return journal_append(ino, journal_record(ino), durable);
}

// Writes the line under a node and seen ids the inode itself may not hold yet, and remembers it,
// so that a rewrite in the meantime repeats it. If the append fails, nothing is remembered.
IoResult<void> Tree::journal_ahead(std::uint64_t ino, const NodeId& node, std::span<const Id32> seen) {
    auto line = journal_record_as(ino, node, seen);
    if (!line) return {};
    if (auto w = journal_append(ino, line, false); !w) return w;
    journal_in_flight[ino] = std::move(*line);
    return {};
}

IoResult<void> Tree::journal_append(std::uint64_t ino, std::optional<std::string> line, bool durable) {
    if (!line) return {};
    auto& i = at(ino);
    // The inode remembers its last line, so an unchanged one is not appended again.
    if (i.journaled == *line) return {};
    if (journal_fd_.get() < 0) {
        journal_fd_ = fs_journal::fops::Fd(fs_journal::fops::system_ops(),
                                           fs_journal::open_file(journal(state_dir), O_WRONLY | O_APPEND | O_CREAT));
        if (journal_fd_.get() < 0) return std::unexpected(fs_journal::last_error());
    }
    const int fd = journal_fd_.get();
    // On failure the descriptor is given up, and the next append opens the journal anew.
    if (auto w = fs_journal::write_all(fd, *line + "\n"); !w) {
        journal_fd_ = {};
        return w;
    }
    if (durable) {
        // This flushes the whole file, earlier batched lines included, so nothing is left for
        // journal_sync.
        if (::fdatasync(fd) != 0) return std::unexpected(fs_journal::last_error());
        journal_unsynced = false;
    } else {
        journal_unsynced = true;
    }
    // Set only once the write, and the flush if asked for, succeeded; after a failure the same
    // line is therefore tried again, not skipped as known.
    i.journaled = std::move(*line);
    return {};
}

// The mark stays set when the flush fails, so the next call tries again.
IoResult<void> Tree::journal_sync() {
    if (!journal_unsynced) return {};
    auto synced = journal_sync_at(state_dir);
    if (synced) journal_unsynced = false;
    return synced;
}

IoResult<void> Tree::journal_sync_at(const Path& state_dir) {
    // A descriptor of its own serves, since a flush covers the file's data whichever descriptor
    // wrote it. Without O_CREAT a missing journal shows as ENOENT and is not made empty.
    const fs_journal::fops::Fd fd(fs_journal::fops::system_ops(), fs_journal::open_file(journal(state_dir), O_WRONLY));
    if (fd.get() < 0) {
        // Rewritten away since: the rewrite flushed what it kept.
        if (errno == ENOENT) return {};
        return std::unexpected(fs_journal::last_error());
    }
    if (::fdatasync(fd.get()) != 0) return std::unexpected(fs_journal::last_error());
    return {};
}

IoResult<void> Tree::journal_rewrite() {
    std::string content;
    for (const std::uint64_t ino : fs_journal::numbers(*this)) {
        auto& i = at(ino);
        // Only files with unsaved content or without a node still need a line; the others forget
        // theirs.
        if (i.dirty.content || !i.node) {
            auto line = journal_record(ino);
            if (line) {
                content += *line;
                content += '\n';
                // Later, so that a start takes it: the entry may be stored.
                if (auto f = journal_in_flight.find(ino); f != journal_in_flight.end() && f->second != *line) {
                    content += f->second;
                    content += '\n';
                    line = f->second;
                }
            }
            i.journaled = std::move(line);
        } else {
            i.journaled.reset();
        }
    }
    const Path target = journal(state_dir);
    std::error_code ec;
    // Appends go to the file that stands after this.
    journal_fd_ = {};
    // With nothing to keep, the journal is removed. A file that was not there is no error.
    if (content.empty()) {
        if (!std::filesystem::remove(target, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(ec);
        }
        journal_unsynced = false;
        return {};
    }
    const Path fresh = state_dir / "journal.new";
    {
        const fs_journal::fops::Fd fd(fs_journal::fops::system_ops(),
                                      fs_journal::open_file(fresh, O_WRONLY | O_CREAT | O_TRUNC));
        if (fd.get() < 0) return std::unexpected(fs_journal::last_error());
        if (auto w = fs_journal::write_all(fd.get(), content); !w) return w;
        // Flushed before the rename, so that the journal's name never stands for content not yet
        // on disk. Until the rename, a failure leaves the old journal in place.
        if (::fdatasync(fd.get()) != 0) return std::unexpected(fs_journal::last_error());
    }
    std::filesystem::rename(fresh, target, ec);
    if (ec) return std::unexpected(ec);
    // The rename is durable only once the folder is flushed.
    auto flushed = fs_journal::fops::flush_directory(fs_journal::fops::system_ops(), state_dir);
    if (flushed) journal_unsynced = false;
    return flushed;
}

IoResult<void> Tree::journal_all_dirty() {
    std::vector<std::uint64_t> taken;
    for (const std::uint64_t ino : fs_journal::numbers(*this)) {
        const auto& i = at(ino);
        if (i.parent != 0 && !i.local && i.kind.is_file() && i.staged && (i.dirty.content || !i.node)) {
            taken.push_back(ino);
        }
    }
    for (const std::uint64_t ino : taken) {
        auto& i = at(ino);
        // The staged data reaches the disk before the rewrite names it; otherwise a line could
        // outlive the bytes it promises.
        if (auto synced = i.staged->sync_data(); !synced) return synced;
        i.staged->retain();
        i.journaled = std::string();
    }
    if (taken.empty()) return {};
    return journal_rewrite();
}

// A remembered line is out of date once the content is saved under a node, the staging file is
// gone, or the item has left the tree.
bool Tree::journal_stale() const {
    return std::ranges::any_of(inodes, [](const auto& kv) {
        const Inode& i = kv.second;
        return i.journaled && ((!i.dirty.content && i.node) || !i.staged || i.parent == 0);
    });
}

// One stale line is enough to rewrite the whole journal; with none, the disk is not touched.
IoResult<void> Tree::journal_committed() {
    if (!journal_stale()) return {};
    return journal_rewrite();
}

}  // namespace velkarond::fs::tree

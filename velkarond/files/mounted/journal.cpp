// The journal of the mounted view: one JSON line per flushed staging file
// and per change of an item's place, mode or time, removal or choice,
// appended and flushed to disk at once or with the next batch, and
// rewritten whole through journal.new, a rename and a flush of the folder,
// so that it is never half written.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "encoding/codec.hpp"
#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "velkarond/files/mounted/tree.hpp"

namespace velkarond::fs::tree {

namespace fs_journal {

// How a saved line ends.
constexpr std::string_view SAVED_END = R"(],"saved":true})";
// The mark of a line of an emptied file.
constexpr std::string_view EMPTIED = R"(,"emptied":)";
// The mark of a line of a file whose saved start is not known on disk.
constexpr std::string_view START = R"(,"start":)";

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

namespace fops = velkaron_platform::file_ops;

IoResult<void> write_all(fops::FileOps& ops, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ops.write(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + done,
                                         bytes.size() - done));
        if (!n) {
            if (n.error().value() == EINTR) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += *n;
    }
    return {};
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return velkaron_encoding::text::hex(bytes); }

std::string start_mark(const SavedStart& start, std::string_view boot) {
    std::string mark(START);
    mark += R"({"boot":")";
    mark += boot;
    mark += R"(","size":)";
    mark += std::to_string(start.size);
    mark += R"(,"hash":")";
    mark += hex_of(start.hash);
    mark += R"("})";
    return mark;
}

// A boot the start mark can carry as it stands: the kernel's is a UUID.
bool plain_boot(std::string_view boot) {
    return !boot.empty() && std::ranges::all_of(boot, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// The line without its start mark: the mark holds no brace of its own.
std::string without_start(std::string line) {
    const auto at = line.find(START);
    if (at == std::string::npos) return line;
    const auto end = line.find('}', at);
    if (end == std::string::npos) return line;
    line.erase(at, end + 1 - at);
    return line;
}

void append_ids(std::string& line, std::span<const Id32> ids) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
        line += k ? ",\"" : "\"";
        line += hex_of(ids[k]);
        line += '"';
    }
}

const char* kind_word(const Kind& kind) {
    switch (kind.tag) {
        case Kind::Tag::Dir:
            return "dir";
        case Kind::Tag::Symlink:
            return "link";
        case Kind::Tag::File:
        case Kind::Tag::Conflict:
            break;
    }
    return "file";
}

std::int64_t ns_of(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool valid_text(std::string_view text) {
    return velkaron_encoding::codec::valid_utf8(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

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
        out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false,
                                                             nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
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

// Flushes each staging file up to the changes its line saw, many at once,
// then, where one was made since, the staging folder's names: after these
// no line waiting for the journal's flush names bytes or a file a power cut
// would take. A file named by several lines is flushed once, to the most.
IoResult<void> sync_staged(fops::FileOps& ops, velkaron_blob::store::FlushPool& pool, const Path& dir,
                           std::span<const Tree::StagedOrder> given) {
    std::vector<Tree::StagedOrder> orders;
    orders.reserve(given.size());
    {
        std::unordered_map<const Staged*, std::size_t> at;
        for (const auto& [staged, landed] : given) {
            auto [it, fresh] = at.try_emplace(staged.get(), orders.size());
            if (fresh) {
                orders.emplace_back(staged, landed);
            } else {
                orders[it->second].second = std::max(orders[it->second].second, landed);
            }
        }
    }
    std::vector<std::error_code> failed(orders.size());
    const std::function<void(std::size_t)> job = [&](std::size_t k) {
        if (auto s = orders[k].first->sync_upto(orders[k].second); !s) failed[k] = s.error();
    };
    if (orders.size() == 1) {
        job(0);
    } else if (!orders.empty()) {
        pool.run(orders.size(), job);
    }
    for (const auto& f : failed) {
        if (f) return std::unexpected(f);
    }
    const bool fresh = std::ranges::any_of(orders, [](const auto& o) { return o.first->fresh(); });
    if (!fresh) return {};
    if (auto f = fops::flush_directory(ops, dir); !f) return f;
    for (const auto& [staged, landed] : orders) staged->named_on_disk();
    return {};
}

}  // namespace fs_journal

void Tree::order_staged(const Inode& i) {
    if (!i.staged || i.staged->is_local()) return;
    // An empty file needs nothing on disk before its line.
    const std::uint64_t landed = i.staged->landed();
    if (landed > 0) journal_order.emplace_back(i.staged, landed);
}

std::vector<Tree::StagedOrder> Tree::journal_order_with_flying() const {
    std::vector<StagedOrder> all = journal_order;
    for (const auto& [round, orders] : journal_flying) all.insert(all.end(), orders.begin(), orders.end());
    return all;
}

IoResult<void> Tree::journal_ordered() {
    if (journal_order.empty() && journal_flying.empty()) return {};
    auto all = journal_order_with_flying();
    auto orders = std::move(journal_order);
    journal_order.clear();
    auto synced = fs_journal::sync_staged(*journal_ops, *journal_flushers, state_dir, all);
    if (!synced) journal_order.insert(journal_order.begin(), orders.begin(), orders.end());
    return synced;
}

Path Tree::journal(const Path& state_dir) { return state_dir / "journal"; }

std::optional<std::string> Tree::journal_record(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i) return std::nullopt;
    return journal_record_as(ino, i->node, i->seen);
}

std::optional<std::string> Tree::journal_record_as(std::uint64_t ino, const std::optional<NodeId>& node,
                                                   std::span<const Id32> seen_ids, bool saved) const {
    const auto* i = get(ino);
    if (!i || i->local || !i->kind.is_file() || !i->staged) return std::nullopt;
    const std::string staged = i->staged->path().filename().string();
    if (!fs_journal::valid_text(staged)) return std::nullopt;
    std::vector<std::string> names;
    std::uint64_t cur = ino;
    for (std::size_t steps = 0;; ++steps) {
        if (cur == root) break;
        const auto* at = get(cur);
        if (!at || at->parent == 0 || steps >= WALK_LIMIT) return std::nullopt;
        names.push_back(at->synced_name ? *at->synced_name : at->name);
        cur = at->parent;
    }
    std::ranges::reverse(names);
    std::string line;
    line.reserve(160 + 66 * seen_ids.size());
    line += R"({"path":[)";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) line += ',';
        fs_journal::append_string(line, names[k]);
    }
    line += R"(],"staged":)";
    fs_journal::append_string(line, staged);
    line += R"(,"perm":)";
    line += std::to_string(i->perm);
    line += R"(,"node":)";
    if (node) {
        line += '"';
        line += velkaron_encoding::text::hex(*node);
        line += '"';
    } else {
        line += "null";
    }
    // Emptied and not known on disk so: a start after a power cut that
    // finds the staging file empty takes the saved file, as the disk may
    // have lost the bytes written since (one in the same boot follows a
    // kill and takes the staging file as it is).
    if (i->emptied && !saved && !boot.empty() && fs_journal::valid_text(boot) && i->staged->unsynced()) {
        line += fs_journal::EMPTIED;
        fs_journal::append_string(line, boot);
    }
    // Its saved start not known on disk: a start after a power cut takes
    // the saved start where the staging file does not begin with it (one in
    // the same boot follows a kill and takes the staging file as it is).
    // Set only where the boot is known (`marks_starts`).
    if (i->start && !saved) line += fs_journal::start_mark(*i->start, boot);
    line += R"(,"seen":[)";
    fs_journal::append_ids(line, seen_ids);
    line += saved ? fs_journal::SAVED_END : "]}";
    return line;
}

bool Tree::journal_counts_writes(const Inode& i) {
    return i.journaled && !i.journaled->ends_with(fs_journal::SAVED_END);
}

IoResult<void> Tree::journal_flushed(std::uint64_t ino, bool durable) {
    // While its entry is stored, the line it will need once the entry is in,
    // and no saved one: a start would drop the staging file that holds this
    // change. The node and versions of now would bring it back beside itself.
    auto* i = get(ino);
    if (auto f = journal_in_flight.find(ino); f != journal_in_flight.end()) {
        std::string& line = f->second;
        if (line.ends_with(fs_journal::SAVED_END)) {
            line = line.substr(0, line.size() - fs_journal::SAVED_END.size()) + "]}";
        }
        if (i && !i->start) line = fs_journal::without_start(std::move(line));
        return journal_append(ino, line, durable);
    }
    if (!i) return {};
    // Saved, and not written since the encoding the entry holds: the line
    // says so, as the commit's own did, and waits for none of the staging
    // file's bytes on disk. Noted as a line that needs them, it made the
    // commit of a file of a GiB flush that file whole as well. A file still
    // open for writing is noted again at its next write, whose line names
    // the staging file as the file: the saved bytes go to disk before it.
    if (i->node && !i->dirty.content && i->writes == i->encoded_writes) {
        auto line = journal_record_as(ino, i->node, i->seen, true);
        if (!line) return {};
        i->staged->holds_copy();
        if (i->journaled == *line) return {};
        if (auto w = journal_write(*line, durable); !w) return w;
        i->journaled = std::move(*line);
        return {};
    }
    return journal_append(ino, journal_record(ino), durable);
}

IoResult<void> Tree::journal_ahead(std::uint64_t ino, const NodeId& node, std::span<const Id32> seen,
                                   const std::optional<SavedStart>& start) {
    auto* i = get(ino);
    if (!i) return {};
    // Nothing written since the encoding: the entry holds the staging file's
    // bytes, and the line need not wait for them on disk.
    const bool saved = i->writes == i->encoded_writes;
    // A start of a file still written: the line carries its mark where a
    // start can tell a power cut from a kill, and otherwise waits for the
    // bytes as any line naming the staging file as the file.
    const bool marked = !saved && start && marks_starts();
    i->start = marked ? start : std::nullopt;
    auto line = journal_record_as(ino, node, seen, saved);
    if (!line) return {};
    IoResult<void> w;
    if (marked) {
        // No flush of the staging file first: it would put a large file on
        // disk a second time beside the store's copy, for a cut the mark
        // answers with the saved start.
        w = journal_write(*line, false);
        if (w) i->journaled = *line;
    } else if (saved) {
        // What the staging file holds is saved from here on: a later line
        // that names it as the file goes to disk only after those bytes,
        // or a cut could bring back less than the space holds.
        i->staged->holds_copy();
        w = journal_write(*line, false);
        // A write from here on notes the file again (its line differs from
        // this one), and this line names the staging file for as long as
        // the commit keeps it (a failed write included: the rewrite that
        // follows it writes the line).
        i->journaled = *line;
        journal_redo = true;
    } else {
        w = journal_append(ino, line, false);
    }
    // Kept for a rewrite even when it failed: the rewrite writes it again.
    journal_in_flight[ino] = std::move(*line);
    return w;
}

IoResult<void> Tree::journal_append(std::uint64_t ino, std::optional<std::string> line, bool durable) {
    if (!line) return {};
    auto& i = at(ino);
    if (i.journaled == *line) return {};
    // The view flushes a copy with the lock let go before it notes the
    // file; this waits only where nothing did.
    if (i.staged) {
        if (auto c = i.staged->sync_copy(); !c) return c;
    }
    order_staged(i);
    if (auto w = journal_write(*line, durable); !w) return w;
    i.journaled = std::move(*line);
    return {};
}

IoResult<void> Tree::journal_write(std::string_view line, bool durable) {
    if (journal_failed) return std::unexpected(*journal_failed);
    auto& ops = *journal_ops;
    if (journal_fd_.get() < 0) {
        auto fd = ops.open_create(journal(state_dir), O_WRONLY | O_APPEND, 0600);
        if (!fd) {
            journal_failed = fd.error();
            return std::unexpected(fd.error());
        }
        journal_fd_ = fs_journal::fops::Fd(ops, *fd);
        // Perhaps made now: its name is the folder's to flush.
        journal_named = false;
    }
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    if (auto w = fs_journal::write_all(ops, journal_fd_.get(), text); !w) {
        // Part of the line may be there: nothing more goes after it.
        journal_fd_ = {};
        journal_failed = w.error();
        return w;
    }
    ++journal_written;
    ++journal_appended;
    if (on_watch) on_watch->notify_one();
    if (durable) {
        if (auto o = journal_ordered(); !o) {
            journal_unsynced = true;
            return o;
        }
        if (auto f = ops.fsync(journal_fd_.get()); !f) {
            journal_unsynced = true;
            journal_failed = f.error();
            return f;
        }
        if (auto n = journal_name(); !n) {
            journal_unsynced = true;
            return n;
        }
        journal_synced = journal_written;
    }
    journal_unsynced = journal_synced < journal_written;
    return {};
}

IoResult<void> Tree::journal_sync() {
    if (journal_failed) return journal_rewrite();
    if (journal_synced >= journal_written) {
        journal_unsynced = false;
        return {};
    }
    const std::uint64_t upto = journal_written;
    if (auto o = journal_ordered(); !o) return o;
    // The descriptor lines go to, while it is open: a rewrite since closed
    // it, having flushed every line it kept.
    auto synced = journal_fd_.get() >= 0 ? journal_ops->fsync(journal_fd_.get())
                                         : journal_sync_at(*journal_ops, state_dir);
    if (synced) synced = journal_name();
    if (synced) journal_synced = upto;
    if (!synced) journal_failed = synced.error();
    journal_unsynced = journal_synced < journal_written;
    return synced;
}

IoResult<void> Tree::journal_name() {
    if (journal_named) return {};
    auto flushed = fs_journal::fops::flush_directory(*journal_ops, state_dir);
    if (flushed) journal_named = true;
    return flushed;
}

IoResult<void> Tree::journal_sync_at(fs_journal::fops::FileOps& ops, const Path& state_dir) {
    auto fd = ops.open(journal(state_dir), O_WRONLY);
    if (!fd) {
        // Rewritten away since: the rewrite flushed what it kept.
        if (fd.error().value() == ENOENT) return {};
        return std::unexpected(fd.error());
    }
    const fs_journal::fops::Fd held(ops, *fd);
    return ops.fsync(held.get());
}

IoResult<void> Tree::journal_round(std::mutex& lock, Tree& tree, const std::function<void()>& taken) {
    std::uint64_t upto = 0;
    fs_journal::fops::FileOps* ops = nullptr;
    Path dir;
    std::vector<StagedOrder> orders;
    std::vector<StagedOrder> flushed;
    std::uint64_t round = 0;
    std::shared_ptr<velkaron_blob::store::FlushPool> pool;
    bool named = true;
    {
        std::lock_guard g(lock);
        // Written again whole, with the lock held: a flush of the lines
        // as they stand would not do.
        if (tree.journal_failed) return tree.journal_rewrite();
        if (tree.journal_overgrown()) {
            if (tree.journal_rewrite()) return {};
            if (tree.journal_failed) return std::unexpected(*tree.journal_failed);
            // The journal as it stands is flushed instead, and the next try
            // waits until it is twice as long again.
            tree.journal_kept = tree.journal_appended;
        }
        if (tree.journal_synced >= tree.journal_written) return {};
        upto = tree.journal_written;
        ops = tree.journal_ops;
        dir = tree.state_dir;
        // Those of rounds still flushing as well: their lines are among
        // the ones this round puts on disk.
        flushed = tree.journal_order_with_flying();
        orders = std::exchange(tree.journal_order, {});
        round = ++tree.journal_rounds;
        if (!orders.empty()) tree.journal_flying.emplace(round, orders);
        pool = tree.journal_flushers;
        named = tree.journal_named;
    }
    if (taken) taken();
    // The bytes the lines name first, with the lock let go: a write that
    // lands meanwhile is a later change, which a later flush covers.
    if (auto o = fs_journal::sync_staged(*ops, *pool, dir, flushed); !o) {
        std::lock_guard g(lock);
        tree.journal_flying.erase(round);
        tree.journal_order.insert(tree.journal_order.end(), orders.begin(), orders.end());
        return o;
    }
    // By its path: the descriptor the lines go to may be closed meanwhile by
    // a rewrite, which flushes all it keeps.
    auto synced = journal_sync_at(*ops, dir);
    if (synced && !named) synced = fs_journal::fops::flush_directory(*ops, dir);
    std::lock_guard g(lock);
    tree.journal_flying.erase(round);
    if (synced && !named) tree.journal_named = true;
    if (synced) tree.journal_synced = std::max(tree.journal_synced, upto);
    if (!synced) tree.journal_failed = synced.error();
    tree.journal_unsynced = tree.journal_synced < tree.journal_written;
    return synced;
}

IoResult<void> Tree::journal_fsync(std::mutex& lock, Tree& tree, std::uint64_t ino) {
    StagedPtr staged;
    bool local = false;
    {
        std::lock_guard g(lock);
        const Inode* i = tree.get(ino);
        if (!i) return {};
        staged = i->staged;
        local = i->local;
    }
    // A file kept on this device only is the user's own file: its data is
    // flushed all the same.
    if (staged) {
        if (auto s = staged->sync_data(); !s) return s;
    }
    if (!local) {
        std::lock_guard g(lock);
        // A journal that failed is written again whole by the round.
        if (auto j = tree.journal_flushed(ino, false); !j && !tree.journal_failed) return j;
    }
    return journal_barrier(lock, tree);
}

IoResult<void> Tree::journal_barrier(std::mutex& lock, Tree& tree) {
    std::vector<StagedOrder> dirty;
    // Emptied files whose line says their staging file is not on disk yet,
    // and files whose line marks a saved start: once this flushed them,
    // their lines say it is, or a start after a cut would take the saved
    // file back over what this answers.
    std::vector<std::pair<std::uint64_t, StagedPtr>> marked;
    fs_journal::fops::FileOps* ops = nullptr;
    std::shared_ptr<velkaron_blob::store::FlushPool> pool;
    Path dir;
    {
        std::lock_guard g(lock);
        for (const auto& [ino, i] : tree.inodes) {
            if (i.parent == 0 || i.local || !i.staged || i.staged->is_local()) continue;
            const std::uint64_t landed = i.staged->landed();
            if (landed > 0 && (i.staged->unsynced() || i.staged->fresh())) dirty.emplace_back(i.staged, landed);
            if (i.journaled && ((i.emptied && i.journaled->contains(fs_journal::EMPTIED)) ||
                                (i.start && i.journaled->contains(fs_journal::START)))) {
                marked.emplace_back(ino, i.staged);
            }
        }
        ops = tree.journal_ops;
        pool = tree.journal_flushers;
        dir = tree.state_dir;
    }
    // Every file's bytes with the lock let go, then the lines and what
    // they name.
    if (auto s = fs_journal::sync_staged(*ops, *pool, dir, dirty); !s) return s;
    if (!marked.empty()) {
        std::lock_guard g(lock);
        for (const auto& [ino, staged] : marked) {
            Inode* i = tree.get(ino);
            if (!i || i->staged != staged) continue;
            i->start.reset();
            if (auto j = tree.journal_flushed(ino, false); !j && !tree.journal_failed) return j;
        }
    }
    return journal_round(lock, tree);
}

IoResult<void> Tree::journal_rewrite() {
    std::string content;
    // Items whose place a line notes, while it is not saved: first, each
    // folder before what it holds, so that a start finds the folder of every
    // item line made already.
    std::unordered_set<std::uint64_t> placed;
    for (const auto& [ino, i] : inodes) {
        if (i.journal_placed) placed.insert(ino);
    }
    std::vector<std::uint64_t> stack;
    if (!placed.empty()) stack.push_back(root);
    for (std::size_t n = 0; !stack.empty() && n <= inodes.size(); ++n) {
        const std::uint64_t cur = stack.back();
        stack.pop_back();
        auto* i = get(cur);
        if (!i || i->local) continue;
        if (placed.erase(cur) != 0) {
            auto line = (!i->node || i->dirty.pos || i->dirty.mode || i->dirty.mtime) ? journal_item_record(cur)
                                                                                      : std::nullopt;
            i->journal_placed = line.has_value();
            if (line) {
                content += *line;
                content += '\n';
            }
        }
        for (auto it = i->children.rbegin(); it != i->children.rend(); ++it) stack.push_back(it->second);
    }
    // Not under the root any more.
    for (const std::uint64_t ino : placed) at(ino).journal_placed = false;
    journal_gone.clear();
    std::vector<const Deleted*> pending_deletions;
    for (const auto& d : deleted) pending_deletions.push_back(&d);
    for (const auto& d : deleted_meanwhile) pending_deletions.push_back(&d);
    for (const auto* pd : pending_deletions) {
        const Deleted& d = *pd;
        content += R"({"gone":")" + fs_journal::hex_of(d.node) + '"';
        if (d.seen) {
            content += R"(,"seen":[)";
            fs_journal::append_ids(content, *d.seen);
            content += ']';
        }
        content += "}\n";
        journal_gone.push_back(d.node);
    }
    journal_chosen.clear();
    for (const auto& [node, choice] : choices) {
        content += R"({"chosen":")" + fs_journal::hex_of(node) + '"';
        if (choice) content += R"(,"version":")" + fs_journal::hex_of(*choice) + '"';
        content += "}\n";
        journal_chosen.push_back(node);
    }
    const std::unordered_set<std::uint64_t> saving(journal_saving.begin(), journal_saving.end());
    for (const std::uint64_t ino : fs_journal::numbers(*this)) {
        auto& i = at(ino);
        if (i.dirty.content || !i.node) {
            auto line = journal_record(ino);
            if (line) {
                content += *line;
                content += '\n';
                // Later, so that a start takes it: the entry may be stored.
                if (auto f = journal_in_flight.find(ino); f != journal_in_flight.end() && f->second != *line) {
                    content += f->second;
                    content += '\n';
                    // Kept as the file's line: a saved line names none of
                    // the writes after it, which differ from it and so are
                    // noted again, and it names the staging file the start
                    // must not take for an unplaced one.
                    line = f->second;
                }
            }
            i.journaled = std::move(line);
        } else if (i.journaled && saving.contains(ino)) {
            content += *i.journaled;
            content += '\n';
        } else {
            i.journaled.reset();
        }
    }
    for (const auto& made : journal_made_in_flight) {
        content += made;
        content += '\n';
    }
    const Path target = journal(state_dir);
    auto& ops = *journal_ops;
    // Appends go to the file that stands after this.
    journal_fd_ = {};
    const auto whole = [&](std::size_t lines) {
        journal_redo = false;
        journal_failed.reset();
        journal_synced = journal_written;
        journal_unsynced = false;
        journal_appended = 0;
        journal_kept = lines;
    };
    if (content.empty()) {
        if (auto gone = ops.unlink(target); !gone && gone.error().value() != ENOENT) return gone;
        // No line is left to name the bytes they waited for.
        journal_order.clear();
        whole(0);
        return {};
    }
    // The lines it keeps that were never flushed name bytes that go first.
    if (auto o = journal_ordered(); !o) return o;
    const Path fresh = state_dir / "journal.new";
    {
        auto fd = ops.open_create(fresh, O_WRONLY | O_TRUNC, 0600);
        if (!fd) return std::unexpected(fd.error());
        const fs_journal::fops::Fd held(ops, *fd);
        if (auto w = fs_journal::write_all(ops, held.get(), content); !w) return w;
        if (auto f = ops.fsync(held.get()); !f) return f;
    }
    if (auto moved = ops.rename(fresh, target); !moved) return moved;
    // The rename is durable only once the folder is flushed; until then
    // neither journal can be counted on.
    auto flushed = fs_journal::fops::flush_directory(ops, state_dir);
    if (!flushed) {
        journal_failed = flushed.error();
        return flushed;
    }
    whole(static_cast<std::size_t>(std::ranges::count(content, '\n')));
    return flushed;
}

IoResult<void> Tree::journal_begin() {
    // Staging files a killed run left unflushed, which the start took back:
    // flushed, many at once, before the rewrite's lines name them.
    for (const auto& [ino, i] : inodes) {
        if (i.parent != 0 && !i.local && i.staged && (i.staged->unsynced() || i.staged->fresh())) order_staged(i);
    }
    auto r = journal_rewrite();
    if (!r && !journal_failed) journal_failed = r.error();
    return r;
}

bool Tree::journal_overgrown() const {
    constexpr std::uint64_t SLACK = 4096;
    return journal_appended > std::max<std::uint64_t>(SLACK, 2 * journal_kept);
}

IoResult<void> Tree::journal_all_dirty(bool ending) {
    std::vector<std::uint64_t> taken;
    for (const std::uint64_t ino : fs_journal::numbers(*this)) {
        const auto& i = at(ino);
        if (i.parent != 0 && !i.local && i.kind.is_file() && i.staged && (i.dirty.content || !i.node)) {
            taken.push_back(ino);
        }
    }
    // Every one kept and noted whatever the flush of another answers: its
    // bytes are still there for a killed daemon's next start.
    std::optional<std::error_code> failed;
    for (const std::uint64_t ino : taken) {
        auto& i = at(ino);
        if (ending) i.staged->retain();
        if (auto synced = i.staged->sync_data(); !synced && !failed) {
            failed = synced.error();
        } else if (synced) {
            // On disk: the rewrite's line names it without a saved start.
            i.start.reset();
        }
        i.journaled = std::string();
    }
    // The other lines on disk too: what a flush saved not is noted there.
    auto noted = taken.empty() ? journal_sync() : journal_rewrite();
    if (failed) return std::unexpected(*failed);
    return noted;
}

bool Tree::journal_stale() const {
    if (journal_redo || journal_failed || journal_overgrown()) return true;
    if (!journal_gone.empty()) {
        std::unordered_set<NodeId, NodeHash> pending;
        for (const auto& d : deleted) pending.insert(d.node);
        for (const auto& d : deleted_meanwhile) pending.insert(d.node);
        if (!std::ranges::all_of(journal_gone, [&](const NodeId& node) { return pending.contains(node); })) {
            return true;
        }
    }
    if (!std::ranges::all_of(journal_chosen, [&](const NodeId& node) { return choices.contains(node); })) {
        return true;
    }
    return std::ranges::any_of(inodes, [](const auto& kv) {
        const Inode& i = kv.second;
        if (i.journaled && ((!i.dirty.content && i.node) || !i.staged || i.parent == 0)) return true;
        return i.journal_placed &&
               (i.parent == 0 || i.local || (i.node && !i.dirty.pos && !i.dirty.mode && !i.dirty.mtime));
    });
}

IoResult<void> Tree::journal_committed() {
    if (!journal_stale()) return {};
    return journal_rewrite();
}

// ---- the view's other changes ----

std::string Tree::journal_key(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (i && i->node) return fs_journal::hex_of(*i->node);
    return journal_run + "." + std::to_string(ino);
}

std::optional<std::string> Tree::journal_item_record(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i || ino == root || i->parent == 0 || i->local || i->kind.is_conflict()) return std::nullopt;
    const auto* p = get(i->parent);
    if (!p || p->local) return std::nullopt;
    std::string line;
    line.reserve(160 + i->name.size() + i->target.size());
    line += R"({"item":")";
    line += journal_key(ino);
    line += R"(","kind":")";
    line += fs_journal::kind_word(i->kind);
    line += R"(","in":")";
    line += journal_key(i->parent);
    line += R"(","name":)";
    fs_journal::append_string(line, i->name);
    line += R"(,"perm":)";
    line += std::to_string(i->perm);
    line += R"(,"mtime":)";
    line += std::to_string(fs_journal::ns_of(i->mtime));
    if (i->kind.tag == Kind::Tag::Symlink) {
        line += R"(,"target":)";
        fs_journal::append_string(line, i->target);
    }
    if (i->kind.is_file() && i->staged) {
        const std::string staged = i->staged->path().filename().string();
        if (fs_journal::valid_text(staged)) {
            line += R"(,"staged":)";
            fs_journal::append_string(line, staged);
        }
    }
    line += '}';
    return line;
}

IoResult<void> Tree::journal_item(std::uint64_t ino, const std::optional<std::string>& over) {
    auto line = journal_item_record(ino);
    if (!line) return over ? journal_write(*over, false) : IoResult<void>{};
    if (over) {
        // The removal of what held the name rides in the move's own line:
        // two lines could be torn apart, leaving the name to neither.
        line->pop_back();
        *line += R"(,"over":)";
        *line += *over;
        *line += '}';
    }
    // A file's line names its staging file.
    order_staged(at(ino));
    // Noted even when the line failed: the rewrite that follows writes it.
    at(ino).journal_placed = true;
    return journal_write(*line, false);
}

bool Tree::marks_starts() const { return fs_journal::plain_boot(boot); }

void Tree::start_not_saved(std::uint64_t ino) {
    Inode* i = get(ino);
    if (!i || !i->start) return;
    i->start.reset();
    order_staged(*i);
}

StagedPtr Tree::unsynced_before_move(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i || i->local || !i->kind.is_file() || !i->staged || i->staged->is_local()) return nullptr;
    if (i->staged->landed() == 0 || !i->staged->unsynced()) return nullptr;
    return i->staged;
}

IoResult<void> Tree::journal_removed(std::uint64_t ino) {
    auto line = journal_removal(ino);
    return line ? journal_write(*line, false) : IoResult<void>{};
}

std::optional<std::string> Tree::journal_removal(std::uint64_t ino) {
    const auto* i = get(ino);
    if (!i || i->local || ino == root) return std::nullopt;
    std::string line;
    if (i->kind.is_conflict()) {
        if (!i->node) return std::nullopt;
        line = R"({"chosen":")" + fs_journal::hex_of(*i->node) + R"(","copy":")" +
               fs_journal::hex_of(i->kind.conflict) + R"("})";
        journal_chosen.push_back(*i->node);
    } else {
        // A new item no line names needs none.
        if (!i->node && !i->journal_placed && !i->journaled) return std::nullopt;
        line = R"({"gone":")" + journal_key(ino) + '"';
        if (i->node && i->kind.is_file()) {
            line += R"(,"seen":[)";
            fs_journal::append_ids(line, i->seen);
            line += ']';
        }
        line += '}';
        if (i->node) {
            journal_gone.push_back(*i->node);
        } else {
            journal_redo = true;
        }
    }
    return line;
}

IoResult<void> Tree::journal_made(std::uint64_t ino, const NodeId& node) {
    const auto* i = get(ino);
    if (!i || i->node || !i->journal_placed) return {};
    std::string line = R"({"made":")" + journal_key(ino) + R"(","node":")" + fs_journal::hex_of(node) + R"("})";
    auto w = journal_write(line, false);
    journal_made_in_flight.push_back(std::move(line));
    return w;
}

void Tree::journal_landed() {
    journal_in_flight.clear();
    journal_made_in_flight.clear();
}

}  // namespace velkarond::fs::tree

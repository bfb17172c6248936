// A start's reading of the journal: every change the last run answered
// and did not save, and every file it was given, is put back into the
// tree. Of the staging files no line names, the empty ones go and the
// others are kept on this device, in a folder of the root's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "crypto/derive.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::fuse {

namespace fs_read_back {

using tree::Inode;
using tree::Kind;
using tree::Tree;

spdlog::logger& log() { return logger("velkarond::fs::fuse"); }

struct Record {
    std::vector<std::string> path;
    std::string staged;
    std::uint16_t perm = 0644;
    std::optional<tree::NodeId> node;
    std::vector<tree::Id32> seen;
    // Written before an entry that holds the file's bytes as its last seen
    // version: where the space has that version, the file is the space's.
    bool saved = false;
    // The boot in which a program emptied the saved file, the staging file
    // not yet known on disk.
    std::optional<std::string> emptied;
    // The start of the file still written that the entry holds, saved while
    // its bytes were not known on disk, and the boot it was saved in.
    struct Start {
        std::string boot;
        tree::SavedStart start;
    };
    std::optional<Start> start;
    // Its line's place in the journal: a later line was written later.
    std::size_t line = 0;
};

// A line of the other kinds: an item's place, mode and time; a removal; a
// conflict copy's removal; the node a new item became.
struct Change {
    enum class What : std::uint8_t { Item, Gone, Chosen, Made };
    What what = What::Item;
    std::string key;
    Kind kind = Kind::file();
    std::string in;
    std::string name;
    std::uint16_t perm = 0;
    std::optional<tree::SystemTime> mtime;
    std::string target;
    std::string staged;
    std::optional<std::vector<tree::Id32>> seen;
    std::optional<tree::NodeId> node;
    std::optional<tree::Id32> version;
    std::optional<tree::Id32> copy;
};

// The folder at the root that holds them.
constexpr std::string_view FOUND = "recovered files";

bool staged_name_ok(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name != "journal" && name != "journal.new";
}

// A key is a node id in hexadecimal, or a new item's key of some run.
bool key_ok(const std::string& key) {
    return !key.empty() && key.size() <= 64 && std::ranges::all_of(key, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.';
    });
}

bool is_node_key(const std::string& key) { return key.size() == 32 && key.find('.') == std::string::npos; }

std::optional<std::vector<tree::Id32>> ids_of(const nlohmann::json& list) {
    std::vector<tree::Id32> out;
    for (const auto& s : list) {
        auto id = velkaron_encoding::text::unhex<32>(s.get<std::string>());
        if (!id) return std::nullopt;
        out.push_back(*id);
    }
    return out;
}

std::optional<Change> change_of(const nlohmann::json& j) {
    Change c;
    try {
        if (j.contains("item")) {
            c.what = Change::What::Item;
            c.key = j.at("item").get<std::string>();
            const auto kind = j.at("kind").get<std::string>();
            if (kind == "dir") {
                c.kind = Kind::dir();
            } else if (kind == "link") {
                c.kind = Kind::symlink();
            } else if (kind != "file") {
                return std::nullopt;
            }
            c.in = j.at("in").get<std::string>();
            c.name = j.at("name").get<std::string>();
            c.perm = static_cast<std::uint16_t>(j.at("perm").get<std::uint32_t>() & 07777);
            c.mtime = tree::SystemTime{} + std::chrono::duration_cast<tree::SystemTime::duration>(
                                               std::chrono::nanoseconds(j.at("mtime").get<std::int64_t>()));
            if (j.contains("target")) c.target = j.at("target").get<std::string>();
            if (j.contains("staged")) {
                c.staged = j.at("staged").get<std::string>();
                if (!staged_name_ok(c.staged)) return std::nullopt;
            }
            if (!key_ok(c.in) || check_name(c.name) != 0) return std::nullopt;
        } else if (j.contains("gone")) {
            c.what = Change::What::Gone;
            c.key = j.at("gone").get<std::string>();
            if (j.contains("seen")) {
                c.seen = ids_of(j.at("seen"));
                if (!c.seen) return std::nullopt;
            }
        } else if (j.contains("chosen")) {
            c.what = Change::What::Chosen;
            c.key = j.at("chosen").get<std::string>();
            c.node = velkaron_encoding::text::unhex<16>(c.key);
            if (!c.node) return std::nullopt;
            for (const char* field : {"version", "copy"}) {
                if (!j.contains(field)) continue;
                auto id = velkaron_encoding::text::unhex<32>(j.at(field).get<std::string>());
                if (!id) return std::nullopt;
                (std::string_view(field) == "version" ? c.version : c.copy) = *id;
            }
        } else if (j.contains("made")) {
            c.what = Change::What::Made;
            c.key = j.at("made").get<std::string>();
            c.node = velkaron_encoding::text::unhex<16>(j.at("node").get<std::string>());
            if (!c.node) return std::nullopt;
        } else {
            return std::nullopt;
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!key_ok(c.key)) return std::nullopt;
    return c;
}

// Whether the file begins with the saved start: at least its size, and its
// first bytes of that hash.
bool begins_with(const tree::Path& file, const tree::SavedStart& start) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= start.size;
    velkaron_crypto::derive::Hasher hasher;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; ok && at < start.size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), start.size - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (!ok) break;
        hasher.update(std::span(buffer).first(static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return ok && hasher.finish() == start.hash;
}

std::optional<Record> record_of(const nlohmann::json& j) {
    Record r;
    try {
        for (const auto& n : j.at("path")) r.path.push_back(n.get<std::string>());
        r.staged = j.at("staged").get<std::string>();
        r.perm = static_cast<std::uint16_t>(j.at("perm").get<std::uint32_t>() & 07777);
        if (const auto& n = j.at("node"); !n.is_null()) {
            r.node = velkaron_encoding::text::unhex<16>(n.get<std::string>());
            if (!r.node) return std::nullopt;
        }
        auto seen = ids_of(j.at("seen"));
        if (!seen) return std::nullopt;
        r.seen = std::move(*seen);
        r.saved = j.contains("saved") && j.at("saved").get<bool>();
        if (j.contains("emptied")) r.emptied = j.at("emptied").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A mark that cannot be read leaves the line as a plain one.
    try {
        if (j.contains("start")) {
            const auto& m = j.at("start");
            auto hash = velkaron_encoding::text::unhex<32>(m.at("hash").get<std::string>());
            if (hash) {
                r.start = Record::Start{m.at("boot").get<std::string>(), {m.at("size").get<std::uint64_t>(), *hash}};
            }
        }
    } catch (const nlohmann::json::exception&) {
        r.start.reset();
    }
    // A staging file's name only: never a path out of the staging folder.
    if (r.path.empty() || !staged_name_ok(r.staged)) return std::nullopt;
    for (const auto& n : r.path) {
        if (check_name(n) != 0) return std::nullopt;
    }
    return r;
}

// A staging file the last run wrote, taken back: after a kill its bytes
// and its name may be in the kernel's pages only, so it counts as one
// moved in unflushed, which the start's rewrite of the journal flushes
// before its lines name it.
tree::StagedPtr taken_back(const tree::Path& file, velkaron_platform::file_ops::FileOps& ops) {
    return tree::Staged::moved_in(file, ops);
}

// The child listed, or whose name in the space is, `name`.
std::optional<std::uint64_t> named(const Tree& t, std::uint64_t folder, const std::string& name) {
    if (auto c = t.child(folder, name)) return c;
    const Inode* f = t.get(folder);
    if (!f) return std::nullopt;
    for (const auto& [shown, c] : f->children) {
        const Inode* i = t.get(c);
        if (i && i->synced_name == name) return c;
    }
    return std::nullopt;
}

tree::SystemTime mtime_of(const tree::Path& file, tree::SystemTime otherwise) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return otherwise;
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return tree::SystemTime{} + std::chrono::duration_cast<tree::SystemTime::duration>(since);
}

// The replay: the lines in order on the tree built from the space, each one
// setting what it names to what it says, so that one the space already
// holds changes nothing.
class Replay {
  public:
    explicit Replay(Tree& t) : t_(t), now_(t.clock->now()) {}

    // New items' keys bound to the node each became, where the space holds it.
    void bind(const Change& c) {
        if (c.node && t_.by_node.contains(*c.node)) made_[c.key] = *c.node;
    }

    void change(const Change& c) {
        switch (c.what) {
            case Change::What::Item:
                item(c);
                break;
            case Change::What::Gone:
                gone(c);
                break;
            case Change::What::Chosen:
                chosen(c);
                break;
            case Change::What::Made:
                break;
        }
    }

    // A saved line whose entry the space holds: the version it names is
    // the node's.
    bool landed(const Record& r) const { return r.saved && holds(r); }

    // Whether the space holds the line's last seen version of its node.
    bool holds(const Record& r) const {
        if (!r.node || r.seen.empty()) return false;
        auto it = t_.by_node.find(*r.node);
        const Inode* i = it == t_.by_node.end() ? nullptr : t_.get(it->second);
        return i && std::ranges::find(i->seen, r.seen.back()) != i->seen.end();
    }

    // The file of a line of the journal of flushed files, placed by the
    // item lines, or none.
    std::optional<std::uint64_t> file_of(const Record& r) const {
        if (r.node) {
            auto it = t_.by_node.find(*r.node);
            if (it != t_.by_node.end() && usable_file(it->second)) return it->second;
        }
        if (auto it = by_staged_.find(r.staged); it != by_staged_.end() && usable_file(it->second)) return it->second;
        return std::nullopt;
    }

    // A saved item's aspects are changes only where they end unlike the
    // space's: a line may move it away and a later one back.
    void finish() {
        for (const auto& [ino, was] : was_) {
            Inode* i = t_.get(ino);
            if (!i || i->parent == 0) continue;
            i->dirty.pos = was.dirty.pos || i->parent != was.parent || i->name != was.name;
            i->dirty.mode = was.dirty.mode || i->perm != was.perm;
            i->dirty.mtime = was.dirty.mtime || tree::time_to_ms(i->mtime) != tree::time_to_ms(was.mtime);
        }
    }

    // Staging files the item lines took.
    const std::set<std::string>& taken() const { return taken_; }
    std::size_t changed() const { return changed_; }

  private:
    bool usable_file(std::uint64_t ino) const {
        const Inode* i = t_.get(ino);
        return i && i->kind.is_file() && i->parent != 0 && !i->local;
    }

    std::optional<std::uint64_t> resolve(const std::string& key) const {
        std::optional<tree::NodeId> node;
        if (auto m = made_.find(key); m != made_.end()) {
            node = m->second;
        } else if (is_node_key(key)) {
            node = velkaron_encoding::text::unhex<16>(key);
        }
        if (node) {
            auto it = t_.by_node.find(*node);
            if (it == t_.by_node.end()) return std::nullopt;
            return it->second;
        }
        auto it = fresh_.find(key);
        if (it == fresh_.end() || !t_.get(it->second)) return std::nullopt;
        return it->second;
    }

    void item(const Change& c) {
        auto ino = resolve(c.key);
        bool made = false;
        if (!ino) {
            // A node the space lacks (deleted elsewhere, or never stored): its
            // file comes back by its journal line, if any.
            if (is_node_key(c.key)) return;
            ino = t_.alloc(c.kind);
            fresh_[c.key] = *ino;
            made = true;
        }
        Inode& i = t_.at(*ino);
        if (i.kind.tag != c.kind.tag || i.local) return;
        if (!made && i.node) was_.try_emplace(*ino, i.as_written());
        auto folder = resolve(c.in);
        const Inode* f = folder ? t_.get(*folder) : nullptr;
        if (!f || !f->kind.is_dir() || f->local || t_.is_ancestor(*ino, *folder)) {
            // Its folder is gone: an item made here keeps a place at the top.
            if (!made && i.parent != 0) {
                place_attrs(i, c, made);
                i.journal_placed = true;
                return;
            }
            folder = t_.root;
        }
        if (made || i.parent != *folder || i.name != c.name) {
            t_.detach(*ino);
            t_.attach(*ino, *folder, c.name);
            t_.at(*ino).dirty.pos = true;
        }
        place_attrs(t_.at(*ino), c, made);
        // Noted again by the rewrite that follows.
        t_.at(*ino).journal_placed = true;
        ++changed_;
    }

    void place_attrs(Inode& i, const Change& c, bool made) {
        if (made) {
            i.dirty = tree::Dirty::all();
            i.target = c.target;
            if (i.kind.tag == Kind::Tag::Symlink) i.size = i.target.size();
        }
        // The space keeps no mode or time of a folder or a link: a saved
        // one's would be a change no commit ever saves. One an earlier line
        // made is not saved, and takes what later lines give it (an archive
        // makes its folders 0700 and sets their modes at its end).
        if (!made && !i.kind.is_file() && i.node) return;
        if (i.perm != c.perm && i.kind.tag != Kind::Tag::Symlink) {
            i.perm = c.perm;
            i.dirty.mode = true;
        }
        // The space keeps milliseconds: finer digits alone are no change.
        if (c.mtime && i.mtime != *c.mtime) {
            if (tree::time_to_ms(i.mtime) != tree::time_to_ms(*c.mtime)) i.dirty.mtime = true;
            i.mtime = *c.mtime;
        }
        // A file with bytes of its own: its staging file's time, which a
        // time set through the view set too, and a write after it moved.
        if (!made && i.kind.is_file() && i.staged) {
            const auto staged_time = mtime_of(i.staged->path(), i.mtime);
            if (tree::time_to_ms(i.mtime) != tree::time_to_ms(staged_time)) i.dirty.mtime = true;
            i.mtime = staged_time;
        }
        if (!i.kind.is_file() || c.staged.empty()) return;
        by_staged_[c.staged] = i.ino;
        if (!made) return;
        // A new file's bytes: its staging file, else (lost with the disk's
        // last writes) none.
        const tree::Path file = t_.state_dir / c.staged;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return;
        taken_.insert(c.staged);
        i.staged = taken_back(file, *t_.journal_ops);
        i.size = i.staged->len().value_or(0);
        i.mtime = mtime_of(file, i.mtime);
        i.wrote(now_);
    }

    void gone(const Change& c) {
        auto ino = resolve(c.key);
        if (!ino || *ino == t_.root) return;
        Inode& i = t_.at(*ino);
        if (i.parent == 0 || i.local) return;
        // Emptied here before its removal: what it holds now came from
        // elsewhere, and is kept with it.
        if (i.kind.is_dir() && !t_.dir_is_empty(*ino)) return;
        if (c.seen && i.kind.is_file()) i.seen = *c.seen;
        t_.remove(*ino);
        ++changed_;
    }

    void chosen(const Change& c) {
        if (c.copy) {
            auto it = t_.conflicts.find({*c.node, *c.copy});
            if (it == t_.conflicts.end()) return;
            t_.remove(it->second);
        } else if (!t_.by_node.contains(*c.node)) {
            return;
        }
        t_.choices[*c.node] = c.version;
        ++changed_;
    }

    Tree& t_;
    tree::Instant now_;
    std::unordered_map<std::string, tree::NodeId> made_;
    std::unordered_map<std::string, std::uint64_t> fresh_;
    std::unordered_map<std::string, std::uint64_t> by_staged_;
    std::set<std::string> taken_;
    std::size_t changed_ = 0;
    std::unordered_map<std::uint64_t, tree::WrittenState> was_;
};

// Staging files with bytes that no line names (a line that failed, or was
// lost with the disk's last writes, before the file was saved): what may
// be the only copy of someone's file. Kept on this device only, as local
// items of a folder at the root, where the user finds them; one that
// cannot be moved there stays where it is, for the next start.
void keep_unnamed(Tree& t, const std::vector<tree::Path>& files) {
    if (files.empty()) return;
    std::optional<std::uint64_t> folder;
    if (auto c = t.child(t.root, std::string(FOUND))) {
        if (const Inode* f = t.get(*c); f && f->local && f->kind.is_dir()) folder = *c;
    }
    if (!folder) {
        folder = t.alloc(Kind::dir());
        Inode& f = t.at(*folder);
        f.local = true;
        f.perm = 0755;
        f.mtime = f.ctime = std::chrono::system_clock::now();
        t.attach(*folder, t.root, std::string(FOUND));
    }
    const auto place = t.local_path(*folder);
    std::error_code ec;
    if (place) std::filesystem::create_directories(*place, ec);
    std::size_t kept = 0;
    for (const auto& from : files) {
        const std::string name = from.filename().string();
        if (!place || ec) break;
        const tree::Path to = *place / name;
        std::error_code moved;
        std::filesystem::rename(from, to, moved);
        if (moved) {
            log().warn("A file of your folder whose place was lost stays at {}: it cannot be moved ({}).",
                       from.string(), moved.message());
            continue;
        }
        const std::uint64_t ino = t.alloc(Kind::file());
        Inode& i = t.at(ino);
        i.local = true;
        i.perm = 0644;
        i.staged = tree::Staged::local(to);
        i.size = i.staged->len().value_or(0);
        i.mtime = i.ctime = mtime_of(to, std::chrono::system_clock::now());
        t.attach(ino, *folder, name);
        ++kept;
    }
    if (!place || ec) {
        log().warn("{} files of your folder whose place was lost stay in {}: {} cannot be made.", files.size(),
                   t.state_dir.string(), place ? place->string() : std::string(FOUND));
    }
    if (kept > 0) {
        // Beside a saved item of the same name, as any clash is settled.
        t.rebuild_children();
        log().warn(
            "{} files of your folder whose place was lost before they were saved are kept on this device only, in "
            "\"{}\" at the top of your folder.",
            kept, FOUND);
    }
}

}  // namespace fs_read_back

// The lines in order: items placed, removed and chosen as they say; each
// flushed file into the node's own inode, or the inode the item lines made
// for its staging file, or else under its path (beside a file that took
// the name), the folders that are gone made again.
void read_back(tree::Tree& t) {
    using namespace fs_read_back;
    std::ifstream in(Tree::journal(t.state_dir));
    std::vector<std::variant<Record, Change>> lines;
    std::string line;
    for (std::size_t number = 0; std::getline(in, line); ++number) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::optional<std::variant<Record, Change>> read;
        if (!j.is_discarded() && j.is_object()) {
            if (j.contains("path")) {
                if (auto r = record_of(j)) {
                    r->line = number;
                    read = std::move(*r);
                }
            } else if (auto c = change_of(j)) {
                // A rename over an item: the removal of what held the name,
                // then the move, in one line. One whose removal does not
                // read is left out whole.
                std::optional<Change> over;
                if (j.contains("over")) over = change_of(j.at("over"));
                if (over) lines.emplace_back(std::move(*over));
                if (over || !j.contains("over")) read = std::move(*c);
            }
        }
        if (!read) {
            if (!line.empty()) log().warn("a line of the journal of your folder does not read; it is left out");
            continue;
        }
        lines.push_back(std::move(*read));
    }
    // Of the lines of one file, by node or by path for new files, and of
    // those naming one staging file, the last says where it belongs now.
    std::set<std::size_t> kept;
    {
        std::unordered_map<std::string, std::size_t> last;
        std::unordered_map<std::string, std::size_t> last_of;
        for (const auto& l : lines) {
            const auto* r = std::get_if<Record>(&l);
            if (!r) continue;
            std::string key;
            if (r->node) {
                key = "n" + std::string(r->node->begin(), r->node->end());
            } else {
                key = "p";
                for (const auto& n : r->path) key += n + '\0';
            }
            last[key] = r->line;
            auto& at = last_of[r->staged];
            at = std::max(at, r->line);
        }
        for (const auto& [key, number] : last) kept.insert(number);
        for (const auto& l : lines) {
            const auto* r = std::get_if<Record>(&l);
            if (r && kept.contains(r->line) && last_of[r->staged] != r->line) kept.erase(r->line);
        }
    }
    Replay replay(t);
    for (const auto& l : lines) {
        if (const auto* c = std::get_if<Change>(&l); c && c->what == Change::What::Made) replay.bind(*c);
    }
    std::set<std::string> named_files;
    std::set<std::string> landed_files;
    std::size_t back = 0;
    const auto now = t.clock->now();
    for (const auto& l : lines) {
        if (const auto* c = std::get_if<Change>(&l)) {
            replay.change(*c);
            continue;
        }
        const auto& r = std::get<Record>(l);
        if (!kept.contains(r.line)) continue;
        // Its bytes are the space's: the staging file goes, unless a later
        // line names it for writes after the save.
        if (replay.landed(r)) {
            landed_files.insert(r.staged);
            continue;
        }
        const tree::Path file = t.state_dir / r.staged;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) continue;
        // A saved file a program emptied to write it again, its staging file
        // found empty by a start in another boot: the cut may have kept the
        // line and lost the bytes written since, and the saved file stands,
        // never an empty one that only stood between the two.
        if (r.emptied && *r.emptied != t.boot && r.node && t.by_node.contains(*r.node) &&
            std::filesystem::file_size(file, ec) == 0 && !ec) {
            landed_files.insert(r.staged);
            continue;
        }
        // The start of a file still written that the space holds, its
        // staging file found by a start in another boot not beginning with
        // it: the cut kept the line and lost some of the bytes it did not
        // wait for, and the saved start stands. One that begins with it is
        // the file, as far as the disk kept what was written since.
        if (r.start && r.start->boot != t.boot && replay.holds(r) && !begins_with(file, r.start->start)) {
            landed_files.insert(r.staged);
            continue;
        }
        named_files.insert(r.staged);
        std::optional<std::uint64_t> ino = replay.file_of(r);
        if (!ino) {
            std::uint64_t folder = t.root;
            for (std::size_t k = 0; k + 1 < r.path.size(); ++k) {
                auto c = named(t, folder, r.path[k]);
                const Inode* ci = c ? t.get(*c) : nullptr;
                if (ci && ci->kind.is_dir() && !ci->local) {
                    folder = *c;
                    continue;
                }
                const std::string name = ci ? t.free_name(folder, r.path[k]) : r.path[k];
                const std::uint64_t d = t.alloc(Kind::dir());
                t.attach(d, folder, name);
                t.at(d).dirty = tree::Dirty::all();
                folder = d;
            }
            const std::string name = t.free_name(folder, r.path.back());
            ino = t.alloc(Kind::file());
            t.attach(*ino, folder, name);
            t.at(*ino).dirty = tree::Dirty::all();
            t.at(*ino).perm = r.perm;
        }
        Inode& i = t.at(*ino);
        if (!i.staged || i.staged->path() != file) i.staged = taken_back(file, *t.journal_ops);
        i.size = i.staged->len().value_or(0);
        i.seen = r.seen;
        i.dirty.content = true;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            i.mtime = mtime_of(file, i.mtime);
            i.dirty.mtime = true;
        }
        i.wrote(now);
        ++back;
    }
    replay.finish();
    // Names the lines made clash only where a line went missing: the tree
    // settles them as it settles any.
    t.rebuild_children();
    named_files.insert(replay.taken().begin(), replay.taken().end());
    std::error_code ec;
    std::vector<tree::Path> unnamed;
    for (std::filesystem::directory_iterator it(t.state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "journal" || name == "journal.new" || named_files.contains(name)) continue;
        std::error_code looked;
        if (!std::filesystem::is_regular_file(it->symlink_status(looked))) continue;
        if (landed_files.contains(name)) {
            std::filesystem::remove(it->path(), looked);
            continue;
        }
        // A spare made ahead, or a file whose lines were lost with nothing
        // in it: nothing is lost with it.
        if (std::filesystem::file_size(it->path(), looked) == 0 && !looked) {
            std::filesystem::remove(it->path(), looked);
            continue;
        }
        unnamed.push_back(it->path());
    }
    keep_unnamed(t, unnamed);
    if (back > 0 || replay.changed() > 0) {
        log().info("{} files and {} other changes made before the last end and not saved yet are back; saving them",
                   back, replay.changed());
        t.touch();
    }
}

}  // namespace velkarond::fs::fuse

// A start's reading of the journal of flushed files: every file flushed
// but not saved when the last run ended is put back into the tree, and the
// staging files no line names go.

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "encoding/unhex.hpp"
#include "velkarond/files/mounted/fs_fuse.hpp"
#include "velkarond/files/mounted/fs_tree.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::fuse {

namespace fs_read_back {

using tree::Inode;
using tree::Kind;
using tree::Tree;

spdlog::logger& log() { return logger("velkarond::fs::fuse"); }

// One line of the journal, decoded. Without a node the file was new to the space when the line was
// written.
struct Record {
    std::vector<std::string> path;
    std::string staged;
    std::uint16_t perm = 0644;
    std::optional<tree::NodeId> node;
    std::vector<tree::Id32> seen;
    // Its line's place in the journal: a later line was written later.
    std::size_t line = 0;
};

// Reads what journal_record_as writes. A line that is cut off, lacks a key or holds a wrong type
// gives nothing, and the caller goes on with the next one.
std::optional<Record> record_of(const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Record r;
    try {
        for (const auto& n : j.at("path")) r.path.push_back(n.get<std::string>());
        r.staged = j.at("staged").get<std::string>();
        // Only the permission bits and the set-ID and sticky bits are kept: 420 in the line
        // becomes 0644.
        r.perm = static_cast<std::uint16_t>(j.at("perm").get<std::uint32_t>() & 07777);
        if (const auto& n = j.at("node"); !n.is_null()) {
            r.node = velkaron_encoding::text::unhex<16>(n.get<std::string>());
            // A node that does not decode spoils the line. Taken as absent, it would bring the
            // file back as a new one beside its own node.
            if (!r.node) return std::nullopt;
        }
        for (const auto& s : j.at("seen")) {
            auto id = velkaron_encoding::text::unhex<32>(s.get<std::string>());
            if (!id) return std::nullopt;
            r.seen.push_back(*id);
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A staging file's name only: never a path out of the staging folder.
    if (r.path.empty() || r.staged.empty() || r.staged.find('/') != std::string::npos || r.staged == "." ||
        r.staged == ".." || r.staged == "journal" || r.staged == "journal.new") {
        return std::nullopt;
    }
    for (const auto& n : r.path) {
        // The names pass the same check as those given through the mount, so "..", or a name with
        // a slash, never gets into the tree from the journal.
        if (check_name(n) != 0) return std::nullopt;
    }
    return r;
}

// The child listed, or whose name in the space is, `name`.
std::optional<std::uint64_t> named(const Tree& t, std::uint64_t folder, const std::string& name) {
    // The listed name goes first. The scan after it is needed because a line holds the synced name
    // where there is one, and that may differ from the name shown.
    if (auto c = t.child(folder, name)) return c;
    const Inode* f = t.get(folder);
    if (!f) return std::nullopt;
    for (const auto& [shown, c] : f->children) {
        const Inode* i = t.get(c);
        if (i && i->synced_name == name) return c;
    }
    return std::nullopt;
}

}  // namespace fs_read_back

// Into the node's own inode, or under the path with the folders that are
// gone made again.
void read_back(tree::Tree& t) {
    using namespace fs_read_back;
    // When there is no journal the loop reads nothing, and the sweep of staging files at the end
    // still runs.
    std::ifstream in(Tree::journal(t.state_dir));
    std::vector<Record> records;
    std::unordered_map<std::string, std::size_t> last;  // by node, or by path for new files
    std::string line;
    for (std::size_t number = 0; std::getline(in, line); ++number) {
        auto r = record_of(line);
        if (r) r->line = number;
        if (!r) {
            if (!line.empty()) log().warn("a line of the journal of flushed files does not read; it is left out");
            continue;
        }
        std::string key;
        if (r->node) {
            key = "n" + std::string(r->node->begin(), r->node->end());
        } else {
            key = "p";
            // The NUL after each name keeps paths apart: "a","bc" and "ab","c" would otherwise
            // both give "pabc". check_name has refused names that hold a NUL.
            for (const auto& n : r->path) key += n + '\0';
        }
        if (auto it = last.find(key); it != last.end()) {
            // The later line takes the earlier one's slot, so each key keeps one record, the
            // newest.
            records[it->second] = std::move(*r);
        } else {
            last.emplace(key, records.size());
            records.push_back(std::move(*r));
        }
    }
    // A file renamed since its line has a later line naming the same
    // staging file: that one alone says where the file belongs now.
    {
        std::unordered_map<std::string, std::size_t> last_of;
        for (const auto& r : records) {
            auto& at = last_of[r.staged];
            at = std::max(at, r.line);
        }
        std::vector<Record> kept;
        for (auto& r : records) {
            if (last_of[r.staged] == r.line) kept.push_back(std::move(r));
        }
        records = std::move(kept);
    }
    std::set<std::string> named_files;
    std::size_t back = 0;
    const auto now = t.clock->now();
    for (const auto& r : records) {
        const tree::Path file = t.state_dir / r.staged;
        std::error_code ec;
        // The link itself is looked at, not its target, so a symbolic link is never taken for
        // staged content. A record whose file is missing is dropped.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) continue;
        named_files.insert(r.staged);
        std::optional<std::uint64_t> ino;
        if (r.node) {
            if (auto it = t.by_node.find(*r.node); it != t.by_node.end()) {
                const Inode* i = t.get(it->second);
                // The node's inode is used only if it is still a file, hangs in a folder and is
                // not local; otherwise the path decides.
                if (i && i->kind.is_file() && i->parent != 0 && !i->local) ino = it->second;
            }
        }
        if (!ino) {
            std::uint64_t folder = t.root;
            // Stops before the last name: for a, b, c it finds or makes the folders a and b, and c
            // is left for the file.
            for (std::size_t k = 0; k + 1 < r.path.size(); ++k) {
                auto c = named(t, folder, r.path[k]);
                const Inode* ci = c ? t.get(*c) : nullptr;
                if (ci && ci->kind.is_dir() && !ci->local) {
                    folder = *c;
                    continue;
                }
                // If something other than a usable folder holds the name, the new folder gets a
                // free name beside it; if nothing does, it gets the name as written.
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
            // Only an inode made here takes the line's permissions; one found by its node keeps
            // its own.
            t.at(*ino).perm = r.perm;
        }
        Inode& i = t.at(*ino);
        i.staged = tree::Staged::at(file);
        i.size = i.staged->len().value_or(0);
        i.seen = r.seen;
        i.dirty.content = true;
        struct stat st {};
        // The staging file's own time stands for the last write. If it cannot be read, the inode's
        // time stays as it was.
        if (::stat(file.c_str(), &st) == 0) {
            i.mtime = tree::SystemTime{} + std::chrono::duration_cast<tree::SystemTime::duration>(
                                               std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
            i.dirty.mtime = true;
        }
        i.wrote(now);
        ++back;
    }
    std::error_code ec;
    // Runs last, as `named_files` must be complete before anything is deleted. A removal that
    // fails is passed over.
    for (std::filesystem::directory_iterator it(t.state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "journal" || name == "journal.new" || named_files.contains(name)) continue;
        std::error_code gone;
        std::filesystem::remove(it->path(), gone);
    }
    if (back > 0) {
        log().info("{} files written before the last end and not saved yet are back; saving them", back);
        t.touch();
    }
}

}  // namespace velkarond::fs::fuse

#include "platform/tests/crash/crash_states.hpp"

#include <fcntl.h>

#include <functional>
#include <set>
#include <unordered_map>

namespace velkaron_platform::crash {

namespace fo = file_ops;

namespace {

// Evenly spread over `all`, at most `most`, the same for the same input.
std::vector<Inode> spread(const std::vector<Inode>& all, std::size_t most) {
    if (all.size() <= most) return all;
    std::vector<Inode> out;
    for (std::size_t i = 0; i < most; ++i) out.push_back(all[i * all.size() / most]);
    return out;
}

std::uint64_t digest_of(const CrashState& state) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&](std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    };
    for (const auto& [path, entry] : state.entries) {
        const std::string name = path.string();
        mix(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        const std::uint8_t kind = entry.dir ? 1 : 2;
        mix(std::span(&kind, 1));
        if (entry.bytes) mix(*entry.bytes);
    }
    return h;
}

// One cut's choices: which folders show their names of now, and each file's
// bytes.
struct Choice {
    std::string label;
    std::function<bool(Inode)> names_now;
    std::function<std::shared_ptr<const Bytes>(Inode)> bytes;
};

class Cut {
  public:
    Cut(const Model& model, std::size_t at) : model_(model), at_(at) {}

    CrashState state(const Choice& choice) const {
        CrashState out;
        out.at = at_;
        out.label = choice.label;
        std::set<Inode> folders{ROOT};
        walk(ROOT, Path(), choice, out, folders);
        return out;
    }
    std::shared_ptr<const Bytes> durable(Inode inode) const { return model_.node(inode).durable; }
    std::shared_ptr<const Bytes> written(Inode inode) const {
        const Node& n = model_.node(inode);
        if (n.pending.empty()) return n.durable;
        auto& slot = written_[inode];
        if (!slot) slot = std::make_shared<const Bytes>(applied(*n.durable, n.pending));
        return slot;
    }
    std::shared_ptr<const Bytes> torn(Inode inode) const {
        const Node& n = model_.node(inode);
        std::uint64_t total = 0;
        for (const Mutation& m : n.pending) total += m.bytes ? m.bytes->size() : 0;
        return std::make_shared<const Bytes>(applied(*n.durable, n.pending, total / 2));
    }
    // Reached through the names of now: files with unsynced bytes, folders
    // with unsynced names, and a path for each.
    void changed(std::vector<Inode>& files, std::vector<Inode>& folders, std::map<Inode, Path>& paths) const {
        std::set<Inode> seen{ROOT};
        std::function<void(Inode, const Path&)> visit = [&](Inode at, const Path& path) {
            const Node& n = model_.node(at);
            if (n.entries != n.durable_entries) folders.push_back(at);
            paths.emplace(at, path);
            for (const auto& [name, child] : n.entries) {
                const Node& c = model_.node(child);
                if (c.dir) {
                    if (seen.insert(child).second) visit(child, path / name);
                } else {
                    if (!c.pending.empty() && seen.insert(child).second) files.push_back(child);
                    paths.emplace(child, path / name);
                }
            }
        };
        visit(ROOT, Path());
    }

  private:
    void walk(Inode at, const Path& path, const Choice& choice, CrashState& out, std::set<Inode>& folders) const {
        const Node& n = model_.node(at);
        const auto& names = choice.names_now(at) ? n.entries : n.durable_entries;
        for (const auto& [name, child] : names) {
            const Node& c = model_.node(child);
            const Path here = path / name;
            if (c.dir) {
                // A folder shows under one name only.
                if (!folders.insert(child).second) continue;
                out.entries.emplace(here, CrashState::Entry{true, child, nullptr});
                walk(child, here, choice, out, folders);
            } else {
                out.entries.emplace(here, CrashState::Entry{false, child, choice.bytes(child)});
            }
        }
    }

    const Model& model_;
    std::size_t at_;
    mutable std::map<Inode, std::shared_ptr<const Bytes>> written_;
};

// The states kept so far, and where each content lies among them: a state
// met again at a later cut is kept there, where more was promised.
struct Kept {
    std::vector<std::optional<CrashState>> states;
    std::unordered_map<std::uint64_t, std::size_t> at;
    void add(CrashState state) {
        const std::uint64_t digest = digest_of(state);
        if (auto it = at.find(digest); it != at.end()) states[it->second].reset();
        at[digest] = states.size();
        states.emplace_back(std::move(state));
    }
};

void states_at(const Model& model, std::size_t at, const CrashOptions& options, Kept& out) {
    const Cut cut(model, at);
    std::vector<Inode> files, folders;
    std::map<Inode, Path> paths;
    cut.changed(files, folders, paths);
    const auto none = [](Inode) { return false; };
    const auto all = [](Inode) { return true; };
    const auto durable = [&](Inode i) { return cut.durable(i); };
    const auto written = [&](Inode i) { return cut.written(i); };
    std::vector<Choice> choices{{"synced", none, durable}};
    if (!folders.empty()) choices.push_back({"names", all, durable});
    if (!files.empty()) choices.push_back({"bytes", none, written});
    if (!folders.empty() && !files.empty()) choices.push_back({"all", all, written});
    for (const Inode f : spread(files, options.most_torn)) {
        auto torn = cut.torn(f);
        choices.push_back({"torn " + paths[f].string(), all,
                           [&, f, torn](Inode i) { return i == f ? torn : cut.written(i); }});
    }
    for (const Inode f : spread(files, options.most_held)) {
        choices.push_back({"held " + paths[f].string(), all,
                           [&, f](Inode i) { return i == f ? cut.durable(i) : cut.written(i); }});
    }
    for (const Inode d : spread(folders, options.most_folders)) {
        choices.push_back({"folder " + (d == ROOT ? std::string(".") : paths[d].string()), [d](Inode i) { return i == d; }, written});
    }
    for (const Choice& choice : choices) out.add(cut.state(choice));
}

}  // namespace

std::string CrashState::describe() const {
    return "cut after " + std::to_string(at) + " calls, " + label;
}

std::optional<Bytes> CrashState::file(const Path& relative) const {
    auto it = entries.find(relative);
    if (it == entries.end() || it->second.dir) return std::nullopt;
    return *it->second.bytes;
}

std::vector<CrashState> crash_states(std::span<const Event> events, const CrashOptions& options) {
    Model model;
    Kept kept;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i >= options.from && (options.every_call || events[i].call == Call::Fsync)) {
            states_at(model, i, options, kept);
        }
        model.apply(events[i]);
    }
    states_at(model, events.size(), options, kept);
    std::vector<CrashState> out;
    for (auto& state : kept.states) {
        if (state) out.push_back(std::move(*state));
    }
    return out;
}

fo::Result<void> materialise(const CrashState& state, const Path& into, fo::FileOps& ops, bool flush) {
    if (auto made = fo::create_directories(ops, into); !made) return made;
    std::map<Inode, Path> first;
    for (const auto& [relative, entry] : state.entries) {
        const Path path = into / relative;
        if (entry.dir) {
            if (auto made = ops.mkdir(path, 0700); !made) return made;
            continue;
        }
        if (auto it = first.find(entry.inode); it != first.end()) {
            if (auto linked = ops.link(it->second, path); !linked) return linked;
            continue;
        }
        first.emplace(entry.inode, path);
        auto fd = ops.create_exclusive(path, 0600);
        if (!fd) return std::unexpected(fd.error());
        fo::Fd file(ops, *fd);
        std::span<const std::uint8_t> left(*entry.bytes);
        while (!left.empty()) {
            auto n = ops.write(file.get(), left);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            left = left.subspan(*n);
        }
        if (flush) {
            if (auto synced = ops.fsync(file.get()); !synced) return synced;
        }
        if (auto closed = file.close(); !closed) return closed;
    }
    if (flush) {
        // Deepest first, so each folder's names are flushed after its own.
        for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
            if (!it->second.dir) continue;
            if (auto synced = fo::flush_directory(ops, into / it->first); !synced) return synced;
        }
        if (auto synced = fo::flush_directory(ops, into); !synced) return synced;
    }
    return {};
}

}  // namespace velkaron_platform::crash

#pragma once
// A model-based exerciser of a folder: a seeded random sequence of file
// calls on a few files, from empty to past 64 MiB, each answer checked
// against an in-memory model of what every file holds. Several handles on
// one file at once (read-only, read-write, append), writes and reads at
// random offsets and past the end, cuts down and up, fallocate, shared maps,
// read advice, fsync, renames over another file and back, an unlinked file
// read on through its handle, pauses so that saves land, and, where the
// folder's owner gives the means, a save now and a kill and start with
// every file compared whole. Every name and handle is stat'ed after every
// call, past the kernel's cached attributes. On the first difference it
// says the seed, the call's number, the last 30 calls and the first byte
// that differs.
//
// The same seed makes the same calls for as long as the folder answers as
// the model does; on a plain folder every seed passes, which is how the
// model is checked.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/falloc.h>

namespace folder_model {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MIB = 1024 * 1024;
// The sizes near which a folder may answer otherwise: an inline content, one
// chunking worker, a batch of the blob writer, the encoding ahead, 64 MiB.
inline constexpr std::array<std::uint64_t, 5> EDGES{1024, 4 * MIB, 16 * MIB, 32 * MIB, 64 * MIB};
// The farthest a write starts.
inline constexpr std::uint64_t FARTHEST = 72 * MIB;
inline constexpr std::uint64_t LONGEST_CALL = 256 * 1024;
inline constexpr std::size_t NAMES = 3;
inline constexpr std::size_t MOST_HANDLES = 4;
inline constexpr std::size_t HISTORY = 30;
// About one call in this many is a pause, and one in this many a save now
// (where the folder's owner can save).
inline constexpr std::uint64_t PAUSE_EVERY = 300;
inline constexpr std::uint64_t FLUSH_EVERY = 300;

using Bytes = std::vector<std::uint8_t>;

// SplitMix64: the same numbers from a seed on every machine and library.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // In [0, n); 0 when n is.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    // From 1 to `most`, each power of two about as likely as the next, so
    // that one byte and a quarter MiB both come often.
    std::uint64_t length(std::uint64_t most) {
        const std::uint64_t bits = 1 + below(64 - static_cast<std::uint64_t>(__builtin_clzll(most)));
        const std::uint64_t top = bits >= 64 ? most : std::min(most, (std::uint64_t{1} << bits) - 1);
        return 1 + below(top);
    }
    void fill(std::uint8_t* into, std::size_t n) {
        for (std::size_t k = 0; k < n; k += 8) {
            const std::uint64_t v = next();
            std::memcpy(into + k, &v, std::min<std::size_t>(8, n - k));
        }
    }

  private:
    std::uint64_t state_;
};

// What the folder's owner can do besides the file calls; none for a plain
// folder. Each answers empty, or what failed.
struct Hooks {
    // Saves what is written now.
    std::function<std::string()> flush;
    // Kills the program behind the folder; then, every handle closed,
    // starts it and mounts the folder again.
    std::function<std::string()> kill;
    std::function<std::string()> start;
};

struct Settings {
    std::uint64_t seed = 1;
    std::size_t calls = 2000;
    // Kills, about one in this many calls; 0 for none.
    std::size_t kill_every = 0;
};

class Exerciser {
  public:
    Exerciser(fs::path root, Settings settings, Hooks hooks)
        : root_(std::move(root)), settings_(settings), hooks_(std::move(hooks)), random_(settings.seed) {}
    ~Exerciser() { close_all(); }
    Exerciser(const Exerciser&) = delete;
    Exerciser& operator=(const Exerciser&) = delete;

    // Empty when every answer agreed with the model, else the report.
    std::string run() {
        std::error_code ec;
        fs::create_directories(root_, ec);
        if (ec) return "cannot make " + root_.string() + ": " + ec.message();
        for (number_ = 1; number_ <= settings_.calls; ++number_) {
            const auto began = std::chrono::steady_clock::now();
            kind_ = nullptr;
            std::string wrong = one_call();
            if (kind_) counts_[kind_].second += std::chrono::steady_clock::now() - began;
            if (wrong.empty()) wrong = check_attributes();
            if (!wrong.empty()) return report(wrong);
        }
        --number_;
        note("every file compared whole at the end");
        for (const auto& [name, file] : names_) {
            if (auto wrong = compare_whole(name, *file); !wrong.empty()) return report(wrong);
        }
        return {};
    }
    // What was done and the seconds it took, for the report of a run.
    std::string summary() const {
        std::string out;
        for (const auto& [what, n] : counts_) {
            char took[32];
            std::snprintf(took, sizeof took, " (%.1f s)", std::chrono::duration<double>(n.second).count());
            out += (out.empty() ? "" : ", ") + std::to_string(n.first) + " " + what + took;
        }
        return out;
    }

  private:
    struct File {
        Bytes bytes;
    };
    using FilePtr = std::shared_ptr<File>;
    enum class Access : std::uint8_t { Read, ReadWrite, Append };
    struct Handle {
        int fd = -1;
        Access access = Access::Read;
        FilePtr file;
        std::string name;
        std::size_t number = 0;
    };

    static std::string errno_text(int e) { return std::string(std::strerror(e)) + " (" + std::to_string(e) + ")"; }
    static const char* access_name(Access a) {
        return a == Access::Read ? "read-only" : a == Access::ReadWrite ? "read-write" : "append";
    }
    std::string name_of(std::size_t k) const { return "f" + std::to_string(k); }
    fs::path path_of(const std::string& name) const { return root_ / name; }
    std::string handle_text(const Handle& h) const {
        return "h" + std::to_string(h.number) + " (" + h.name + ", " + access_name(h.access) + ")";
    }

    void note(std::string what) {
        history_.push_back(std::to_string(number_) + ": " + std::move(what));
        if (history_.size() > HISTORY) history_.pop_front();
    }
    // A call of the kind, whose time counts as its kind's: the first kind
    // a call counts.
    void count(const char* what) {
        ++counts_[what].first;
        if (!kind_) kind_ = what;
    }
    std::string report(const std::string& wrong) const {
        std::string out = "seed " + std::to_string(settings_.seed) + ", call " + std::to_string(number_) + " of " +
                          std::to_string(settings_.calls) + ": " + wrong + "\nthe last calls:\n";
        for (const auto& h : history_) out += "  " + h + "\n";
        out += "to repeat: VELKARON_FSX_SEEDS=" + std::to_string(settings_.seed) + ", VELKARON_FSX_OPS=" +
               std::to_string(settings_.calls);
        return out;
    }
    // Where `got` first differs from the model's bytes from `offset` on.
    static std::string first_difference(std::uint64_t offset, const std::uint8_t* got, std::size_t got_n,
                                        const Bytes& model, std::size_t want_n) {
        const std::size_t both = std::min(got_n, want_n);
        const std::uint8_t* want = want_n == 0 ? nullptr : model.data() + offset;
        const std::size_t at = both == 0 ? 0 : static_cast<std::size_t>(std::mismatch(got, got + both, want).first - got);
        char line[200];
        if (at < both) {
            std::snprintf(line, sizeof line, "byte %llu is 0x%02x where the model holds 0x%02x",
                          static_cast<unsigned long long>(offset + at), got[at], want[at]);
            return line;
        }
        if (got_n != want_n) {
            std::snprintf(line, sizeof line, "%zu bytes came where the model holds %zu (from byte %llu)", got_n,
                          want_n, static_cast<unsigned long long>(offset));
            return line;
        }
        return {};
    }

    // ---- choices ----

    std::uint64_t offset_for(std::uint64_t size) {
        const std::uint64_t roll = random_.below(100);
        if (roll < 40) return random_.below(size + 1);
        if (roll < 65) {
            const std::uint64_t step = random_.length(64 * 1024);
            return random_.one_in(2) ? size - std::min(size, step) : size + step;
        }
        if (roll < 90) {
            const std::uint64_t edge = EDGES[random_.below(EDGES.size())];
            return edge - std::min<std::uint64_t>(edge, 4096) + random_.below(8192);
        }
        return random_.below(FARTHEST);
    }
    std::vector<std::size_t> handles_where(const std::function<bool(const Handle&)>& fits) const {
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < handles_.size(); ++k) {
            if (fits(handles_[k])) out.push_back(k);
        }
        return out;
    }
    std::optional<std::size_t> pick(const std::vector<std::size_t>& among) {
        if (among.empty()) return std::nullopt;
        return among[random_.below(among.size())];
    }
    std::optional<std::string> existing_name() {
        if (names_.empty()) return std::nullopt;
        auto it = names_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random_.below(names_.size())));
        return it->first;
    }

    // ---- the calls ----

    // One call chosen by weight among those that can be made now; empty,
    // or what differed.
    std::string one_call() {
        struct Choice {
            unsigned weight;
            std::function<std::optional<std::string>()> call;
        };
        const std::vector<Choice> choices{
            {22, [&] { return write(); }},     {14, [&] { return read(); }},
            {8, [&] { return open(); }},       {6, [&] { return close(); }},
            {5, [&] { return cut(); }},        {3, [&] { return map(); }},
            {3, [&] { return advise(); }},     {3, [&] { return sync(); }},
            {2, [&] { return allocate(); }},   {2, [&] { return rename(); }},
            {2, [&] { return unlink(); }},     {1, [&] { return reopen_and_verify(); }},
            {1, [&] { return compare_one(); }},
        };
        // The rare ones by a chance of their own, so that a longer run
        // pauses and saves in proportion.
        if (settings_.kill_every != 0 && random_.one_in(settings_.kill_every)) return kill();
        if (random_.one_in(PAUSE_EVERY)) return pause();
        if (hooks_.flush && random_.one_in(FLUSH_EVERY)) return flush();
        unsigned total = 0;
        for (const auto& c : choices) total += c.weight;
        // A call that cannot be made now (no handle of its kind, say)
        // answers none, and another is drawn.
        for (;;) {
            auto roll = static_cast<unsigned>(random_.below(total));
            for (const auto& c : choices) {
                if (roll >= c.weight) {
                    roll -= c.weight;
                    continue;
                }
                if (auto done = c.call()) return *done;
                break;
            }
        }
    }

    std::optional<std::string> open() {
        if (handles_.size() >= MOST_HANDLES) return std::nullopt;
        const std::string name = name_of(random_.below(NAMES));
        const bool exists = names_.contains(name);
        const std::uint64_t roll = random_.below(100);
        Access access = roll < 35 && exists ? Access::Read : roll < 80 ? Access::ReadWrite : Access::Append;
        int flags = access == Access::Read ? O_RDONLY : access == Access::ReadWrite ? O_RDWR | O_CREAT
                                                                                     : O_WRONLY | O_APPEND | O_CREAT;
        const bool truncate = access != Access::Read && random_.one_in(10);
        if (truncate) flags |= O_TRUNC;
        Handle h{-1, access, nullptr, name, ++opened_};
        note("open " + handle_text(h) + (truncate ? " with O_TRUNC" : ""));
        count("opens");
        h.fd = ::open(path_of(name).c_str(), flags | O_CLOEXEC, 0644);
        if (h.fd < 0) return "the open failed: " + errno_text(errno);
        auto& file = names_[name];
        if (!file) file = std::make_shared<File>();
        if (truncate) file->bytes.clear();
        h.file = file;
        handles_.push_back(std::move(h));
        return std::string();
    }

    std::optional<std::string> close() {
        auto k = pick(handles_where([](const Handle&) { return true; }));
        if (!k) return std::nullopt;
        note("close " + handle_text(handles_[*k]));
        const int fd = handles_[*k].fd;
        handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(*k));
        if (::close(fd) != 0) return "the close failed: " + errno_text(errno);
        return std::string();
    }

    std::optional<std::string> write() {
        auto k = pick(handles_where([](const Handle& h) { return h.access != Access::Read; }));
        if (!k) return std::nullopt;
        Handle& h = handles_[*k];
        Bytes& model = h.file->bytes;
        const bool append = h.access == Access::Append;
        const std::uint64_t at = append ? model.size() : offset_for(model.size());
        const auto n = static_cast<std::size_t>(random_.length(LONGEST_CALL));
        Bytes data(n);
        random_.fill(data.data(), n);
        note((append ? "append " : "pwrite ") + handle_text(h) + " " + std::to_string(n) + " at " + std::to_string(at));
        count("writes");
        const ssize_t done = append ? ::write(h.fd, data.data(), n) : ::pwrite(h.fd, data.data(), n, static_cast<off_t>(at));
        if (done < 0) return "the write failed: " + errno_text(errno);
        if (static_cast<std::size_t>(done) != n) return "the write took " + std::to_string(done) + " bytes";
        if (model.size() < at + n) model.resize(at + n);
        std::ranges::copy(data, model.begin() + static_cast<std::ptrdiff_t>(at));
        return std::string();
    }

    // Reads [at, at + n) through the handle to its end or the file's, and
    // compares with the model.
    std::string read_and_compare(const Handle& h, std::uint64_t at, std::size_t n) {
        const Bytes& model = h.file->bytes;
        Bytes got(n);
        std::size_t have = 0;
        while (have < n) {
            const ssize_t r = ::pread(h.fd, got.data() + have, n - have, static_cast<off_t>(at + have));
            if (r < 0) return "the read failed: " + errno_text(errno);
            if (r == 0) break;
            have += static_cast<std::size_t>(r);
        }
        const std::size_t want = at >= model.size() ? 0 : std::min<std::uint64_t>(n, model.size() - at);
        return first_difference(at, got.data(), have, model, want);
    }

    std::optional<std::string> read() {
        auto k = pick(handles_where([](const Handle& h) { return h.access != Access::Append; }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        const std::uint64_t at = offset_for(h.file->bytes.size());
        const auto n = static_cast<std::size_t>(random_.length(LONGEST_CALL));
        note("pread " + handle_text(h) + " " + std::to_string(n) + " at " + std::to_string(at));
        count("reads");
        return read_and_compare(h, at, n);
    }

    std::optional<std::string> cut() {
        auto k = pick(handles_where([](const Handle& h) { return h.access != Access::Read; }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        Bytes& model = h.file->bytes;
        const std::uint64_t size = random_.one_in(2) ? random_.below(model.size() + 1) : offset_for(model.size());
        note("ftruncate " + handle_text(h) + " from " + std::to_string(model.size()) + " to " + std::to_string(size));
        count("cuts");
        if (::ftruncate(h.fd, static_cast<off_t>(size)) != 0) return "the cut failed: " + errno_text(errno);
        model.resize(size);
        return std::string();
    }

    std::optional<std::string> allocate() {
        auto k = pick(handles_where([](const Handle& h) { return h.access == Access::ReadWrite; }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        Bytes& model = h.file->bytes;
        const std::uint64_t at = offset_for(model.size());
        const std::uint64_t n = random_.length(4 * MIB);
        static constexpr std::array<std::pair<int, const char*>, 3> modes{
            {{0, "extending"}, {FALLOC_FL_KEEP_SIZE, "keeping the size"},
             {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, "punching a hole"}}};
        const auto [mode, what] = modes[random_.below(modes.size())];
        note("fallocate " + handle_text(h) + " " + what + " " + std::to_string(n) + " at " + std::to_string(at));
        count("fallocates");
        if (::fallocate(h.fd, mode, static_cast<off_t>(at), static_cast<off_t>(n)) != 0) {
            // Not offered: the file is as it was.
            if (errno == EOPNOTSUPP || errno == ENOSYS) return std::string();
            return "the fallocate failed: " + errno_text(errno);
        }
        if (mode == 0 && model.size() < at + n) model.resize(at + n);
        if (mode & FALLOC_FL_PUNCH_HOLE && at < model.size()) {
            std::fill(model.begin() + static_cast<std::ptrdiff_t>(at),
                      model.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(model.size(), at + n)), 0);
        }
        return std::string();
    }

    // A shared map of part of the file: written (read-write handles) and
    // flushed with msync, then read through the map.
    std::optional<std::string> map() {
        auto k = pick(handles_where([](const Handle& h) { return h.access != Access::Append && !h.file->bytes.empty(); }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        Bytes& model = h.file->bytes;
        const std::uint64_t page = 4096;
        const std::uint64_t at = random_.below(model.size()) / page * page;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(random_.length(LONGEST_CALL), model.size() - at));
        const bool writes = h.access == Access::ReadWrite && !random_.one_in(3);
        const std::size_t from = writes ? static_cast<std::size_t>(random_.below(n)) : 0;
        const std::size_t len = writes ? static_cast<std::size_t>(1 + random_.below(n - from)) : 0;
        note("mmap " + handle_text(h) + " " + std::to_string(n) + " at " + std::to_string(at) +
             (writes ? ", " + std::to_string(len) + " written at " + std::to_string(at + from) + ", msync" : ""));
        count("maps");
        void* m = ::mmap(nullptr, n, PROT_READ | (writes ? PROT_WRITE : 0), MAP_SHARED, h.fd, static_cast<off_t>(at));
        if (m == MAP_FAILED) return "the map failed: " + errno_text(errno);
        auto* bytes = static_cast<std::uint8_t*>(m);
        std::string wrong;
        if (writes) {
            random_.fill(bytes + from, len);
            std::copy_n(bytes + from, len, model.begin() + static_cast<std::ptrdiff_t>(at + from));
            if (::msync(m, n, MS_SYNC) != 0) wrong = "the msync failed: " + errno_text(errno);
        }
        if (wrong.empty()) wrong = first_difference(at, bytes, n, model, n);
        ::munmap(m, n);
        return wrong;
    }

    std::optional<std::string> advise() {
        auto k = pick(handles_where([](const Handle&) { return true; }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        static constexpr std::array<std::pair<int, const char*>, 4> advice{
            {{POSIX_FADV_DONTNEED, "DONTNEED"}, {POSIX_FADV_DONTNEED, "DONTNEED"}, {POSIX_FADV_RANDOM, "RANDOM"},
             {POSIX_FADV_SEQUENTIAL, "SEQUENTIAL"}}};
        const auto [what, name] = advice[random_.below(advice.size())];
        note("fadvise " + handle_text(h) + " " + name);
        count("advice");
        if (const int e = ::posix_fadvise(h.fd, 0, 0, what); e != 0) return "the fadvise failed: " + errno_text(e);
        return std::string();
    }

    std::optional<std::string> sync() {
        auto k = pick(handles_where([](const Handle&) { return true; }));
        if (!k) return std::nullopt;
        const Handle& h = handles_[*k];
        const bool data = random_.one_in(2);
        note((data ? "fdatasync " : "fsync ") + handle_text(h));
        count("syncs");
        if ((data ? ::fdatasync(h.fd) : ::fsync(h.fd)) != 0) return "the sync failed: " + errno_text(errno);
        return std::string();
    }

    // A rename over another name (a file there goes, its handles reading
    // on), and half the time back again.
    std::optional<std::string> rename() {
        auto from = existing_name();
        if (!from) return std::nullopt;
        std::string to = name_of(random_.below(NAMES));
        if (to == *from) to = name_of((from->back() - '0' + 1) % NAMES);
        const bool back = random_.one_in(2);
        note("rename " + *from + " over " + to + (back ? " and back" : ""));
        count("renames");
        for (const auto& [a, b] : {std::pair{*from, to}, std::pair{to, *from}}) {
            if (::rename(path_of(a).c_str(), path_of(b).c_str()) != 0) return "the rename failed: " + errno_text(errno);
            names_[b] = names_[a];
            names_.erase(a);
            if (!back) break;
        }
        return std::string();
    }

    std::optional<std::string> unlink() {
        auto name = existing_name();
        if (!name) return std::nullopt;
        note("unlink " + *name);
        count("unlinks");
        if (::unlink(path_of(*name).c_str()) != 0) return "the unlink failed: " + errno_text(errno);
        names_.erase(*name);
        return std::string();
    }

    // As a verifying program does after its writes: the file opened
    // again for reading and writing, its cached pages dropped, read whole.
    std::optional<std::string> reopen_and_verify() {
        auto name = existing_name();
        if (!name || handles_.size() >= MOST_HANDLES) return std::nullopt;
        Handle h{-1, Access::ReadWrite, names_[*name], *name, ++opened_};
        note("open " + handle_text(h) + ", fadvise DONTNEED and read it whole");
        count("verifies");
        h.fd = ::open(path_of(*name).c_str(), O_RDWR | O_CLOEXEC);
        if (h.fd < 0) return "the open failed: " + errno_text(errno);
        handles_.push_back(h);
        if (const int e = ::posix_fadvise(h.fd, 0, 0, POSIX_FADV_DONTNEED); e != 0) {
            return "the fadvise failed: " + errno_text(e);
        }
        return read_whole(h.fd, *h.file);
    }

    std::optional<std::string> compare_one() {
        auto name = existing_name();
        if (!name) return std::nullopt;
        note("compare " + *name + " whole");
        return compare_whole(*name, *names_[*name]);
    }

    std::string pause() {
        // Mostly long enough for a quiet file to be saved (200 ms), now
        // and then for a busy one (2 s).
        const auto ms = random_.one_in(4) ? 1000 + random_.below(2000) : 200 + random_.below(500);
        note("pause " + std::to_string(ms) + " ms");
        count("pauses");
        // Nothing saves a plain folder's files behind its back.
        if (hooks_.flush) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return std::string();
    }

    std::string flush() {
        note("flush");
        count("flushes");
        if (auto e = hooks_.flush(); !e.empty()) return "the flush failed: " + e;
        return std::string();
    }

    // The program killed, every handle closed (an unlinked file goes with
    // its last), started again; every file compared whole.
    std::string kill() {
        note("kill, close every handle, start and mount");
        count("kills");
        if (hooks_.kill) {
            if (auto e = hooks_.kill(); !e.empty()) return "the kill failed: " + e;
        }
        close_all();
        if (hooks_.start) {
            if (auto e = hooks_.start(); !e.empty()) return "the start failed: " + e;
        }
        return compare_folder();
    }

    void close_all() {
        for (const auto& h : handles_) ::close(h.fd);
        handles_.clear();
    }

    // ---- checks ----

    // Every name's size and every handle's, asked of the folder itself.
    std::string check_attributes() {
        for (std::size_t k = 0; k < NAMES; ++k) {
            const std::string name = name_of(k);
            struct statx st {};
            const int r = ::statx(AT_FDCWD, path_of(name).c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &st);
            const auto it = names_.find(name);
            if (it == names_.end()) {
                if (r == 0 || errno != ENOENT) {
                    return "stat of " + name + " answers " + (r == 0 ? "a file" : errno_text(errno)) +
                           " where the model has none";
                }
                continue;
            }
            if (r != 0) return "stat of " + name + " failed: " + errno_text(errno);
            if (st.stx_size != it->second->bytes.size()) {
                return "stat of " + name + " gives " + std::to_string(st.stx_size) + " bytes where the model holds " +
                       std::to_string(it->second->bytes.size());
            }
        }
        for (const auto& h : handles_) {
            struct statx st {};
            if (::statx(h.fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st) != 0) {
                return "fstat of " + handle_text(h) + " failed: " + errno_text(errno);
            }
            if (st.stx_size != h.file->bytes.size()) {
                return "fstat of " + handle_text(h) + " gives " + std::to_string(st.stx_size) +
                       " bytes where the model holds " + std::to_string(h.file->bytes.size());
            }
        }
        return {};
    }

    std::string read_whole(int fd, const File& file) {
        Bytes piece(MIB);
        std::uint64_t at = 0;
        for (;;) {
            const ssize_t r = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
            if (r < 0) return "the read failed: " + errno_text(errno);
            const auto n = static_cast<std::size_t>(r);
            const std::size_t want = at >= file.bytes.size() ? 0 : std::min<std::uint64_t>(n, file.bytes.size() - at);
            if (n == 0 && at < file.bytes.size()) {
                return "the file ends at " + std::to_string(at) + " where the model holds " +
                       std::to_string(file.bytes.size()) + " bytes";
            }
            if (auto wrong = first_difference(at, piece.data(), n, file.bytes, want); !wrong.empty()) return wrong;
            if (n == 0) return {};
            at += n;
        }
    }

    std::string compare_whole(const std::string& name, const File& file) {
        count("whole compares");
        const int fd = ::open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "the open of " + name + " to compare it failed: " + errno_text(errno);
        std::string wrong = read_whole(fd, file);
        ::close(fd);
        return wrong.empty() ? wrong : name + ": " + wrong;
    }

    // The names in the folder and every file whole.
    std::string compare_folder() {
        std::set<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
            found.insert(it->path().filename().string());
        }
        if (ec) return "the folder cannot be listed: " + ec.message();
        std::set<std::string> want;
        for (const auto& [name, file] : names_) want.insert(name);
        if (found != want) {
            std::string out = "the folder lists";
            for (const auto& n : found) out += " " + n;
            out += " where the model has";
            for (const auto& n : want) out += " " + n;
            return out;
        }
        for (const auto& [name, file] : names_) {
            if (auto wrong = compare_whole(name, *file); !wrong.empty()) return wrong;
        }
        return {};
    }

    fs::path root_;
    Settings settings_;
    Hooks hooks_;
    Random random_;
    std::map<std::string, FilePtr> names_;
    std::vector<Handle> handles_;
    std::size_t opened_ = 0;
    std::size_t number_ = 0;
    std::deque<std::string> history_;
    std::map<std::string, std::pair<std::size_t, std::chrono::steady_clock::duration>> counts_;
    const char* kind_ = nullptr;
};

}  // namespace folder_model

#pragma once
// A FileOps that notes what each flush put on disk, for the states a power
// cut could leave between two flushes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"

namespace cut_disk {

namespace fops = velkaron_platform::file_ops;

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The disk as a power cut leaves it: a file as it was at its last fsync or
// fdatasync (empty when never flushed), under the names its folder had at
// its last flush; a file flushed itself keeps the name it was opened by,
// as the common file systems keep a new file's name with its first flush.
// Every flush notes the disk as it then stands.
class CutDisk final : public fops::FileOps {
  public:
    struct State {
        std::map<std::string, ino_t> names;
        std::map<ino_t, std::string> bytes;
    };

    explicit CutDisk(std::filesystem::path dir) : dir_(std::move(dir)) { states_.emplace_back(); }

    fops::Result<int> create_exclusive(const fops::Path& path, mode_t mode) override {
        return opened(path, FileOps::create_exclusive(path, mode));
    }
    fops::Result<int> open(const fops::Path& path, int flags) override {
        return opened(path, FileOps::open(path, flags));
    }
    fops::Result<int> open_create(const fops::Path& path, int flags, mode_t mode) override {
        return opened(path, FileOps::open_create(path, flags, mode));
    }
    fops::Result<void> close(int fd) override {
        {
            std::lock_guard g(mutex_);
            paths_.erase(fd);
        }
        return FileOps::close(fd);
    }
    fops::Result<void> fsync(int fd) override { return flushed(fd, FileOps::fsync(fd)); }
    fops::Result<void> fdatasync(int fd) override { return flushed(fd, FileOps::fdatasync(fd)); }

    // The states in the order the flushes made them, the first before any.
    std::vector<State> states() const {
        std::lock_guard g(mutex_);
        return states_;
    }
    std::size_t flushes() const {
        std::lock_guard g(mutex_);
        return states_.size() - 1;
    }

    // The folder a cut leaves in `to`.
    static void lay_out(const State& s, const std::filesystem::path& to) {
        std::filesystem::create_directories(to);
        for (const auto& [name, ino] : s.names) {
            auto it = s.bytes.find(ino);
            std::ofstream(to / name, std::ios::binary) << (it == s.bytes.end() ? std::string() : it->second);
        }
    }

  private:
    fops::Result<int> opened(const fops::Path& path, fops::Result<int> fd) {
        if (fd) {
            std::lock_guard g(mutex_);
            paths_[*fd] = path;
        }
        return fd;
    }

    fops::Result<void> flushed(int fd, fops::Result<void> done) {
        if (!done) return done;
        std::lock_guard g(mutex_);
        auto path = paths_.find(fd);
        struct stat st {};
        if (path == paths_.end() || ::fstat(fd, &st) != 0) return done;
        State next = states_.back();
        if (S_ISDIR(st.st_mode)) {
            if (path->second != dir_) return done;
            next.names.clear();
            for (const auto& e : std::filesystem::directory_iterator(dir_)) {
                struct stat at {};
                if (::lstat(e.path().c_str(), &at) == 0 && S_ISREG(at.st_mode)) {
                    next.names[e.path().filename().string()] = at.st_ino;
                }
            }
        } else {
            next.bytes[st.st_ino] = read_text("/proc/self/fd/" + std::to_string(fd));
            if (path->second.parent_path() == dir_) next.names.try_emplace(path->second.filename().string(), st.st_ino);
        }
        states_.push_back(std::move(next));
        return done;
    }

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    std::map<int, fops::Path> paths_;
    std::vector<State> states_;
};

}  // namespace cut_disk

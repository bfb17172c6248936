// The mounted folder exercised against a model of what its files hold
// (folder_model.hpp): seeded random calls on a few files from empty to
// past 64 MiB, with pauses so that saves land, saves now, and, in the run
// with kills, the daemon killed, started and mounted again with every
// file compared whole. The same seeds pass on a plain folder first, which
// checks the model. A few fixed seeds of a few thousand calls each;
// VELKARON_FSX_SEEDS (a count of seeds from 1, or a list such as "7,42")
// and VELKARON_FSX_OPS (calls per seed) run more. The bed's suites hold
// the run with kills once more against the sanitizer tree's own daemon
// (FolderExerciserSanitized, one seed); a daemon that ended by itself or
// whose log holds a sanitizer's report fails a run, and the stop at its
// end lets the sanitized daemon look for leaks.
//
// Skips with one sentence where /dev/fuse or root is missing.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "velkarond/tests/devices/folder_model.hpp"
#include "velkarond/tests/devices/mount_bed.hpp"

namespace {

using namespace testbed;

namespace folder_exerciser {

// The seeds to run: those VELKARON_FSX_SEEDS names, else `fixed`.
std::vector<std::uint64_t> seeds(std::vector<std::uint64_t> fixed) {
    const char* set = std::getenv("VELKARON_FSX_SEEDS");
    if (set == nullptr || *set == '\0') return fixed;
    const std::string text = set;
    std::vector<std::uint64_t> out;
    if (text.find(',') == std::string::npos) {
        for (std::uint64_t s = 1, n = std::strtoull(set, nullptr, 10); s <= n; ++s) out.push_back(s);
        return out;
    }
    std::istringstream in(text);
    for (std::string one; std::getline(in, one, ',');) {
        if (!one.empty()) out.push_back(std::strtoull(one.c_str(), nullptr, 10));
    }
    return out;
}

std::size_t calls(std::size_t fixed) {
    const char* set = std::getenv("VELKARON_FSX_OPS");
    const std::size_t n = set ? std::strtoull(set, nullptr, 10) : 0;
    return n > 0 ? n : fixed;
}

// How often the run with kills kills: one call in this many, and in a
// shorter run (the sanitized daemon's) often enough for about four kills.
constexpr std::size_t KILL_EVERY = 400;
constexpr std::size_t KILLS_AT_LEAST = 4;

std::size_t kill_every(std::size_t count) { return std::clamp<std::size_t>(count / KILLS_AT_LEAST, 1, KILL_EVERY); }

class FolderExerciser : public MountBed {
  protected:
    // Every seed on a plain folder, then on the mounted one; each seed in
    // a folder of its own.
    void exercise(const std::vector<std::uint64_t>& seeds, std::size_t count, bool kills) {
        fs::path point;
        auto& desk = mounted_alone(point);
        ASSERT_FALSE(HasFailure());
        const fs::path plain = lab.scratch() / "plain";
        for (const std::uint64_t seed : seeds) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const folder_model::Settings settings{seed, count, kills ? kill_every(count) : 0};
            folder_model::Exerciser model_check(plain / std::to_string(seed), settings, {});
            const std::string on_plain = model_check.run();
            ASSERT_EQ(on_plain, "") << "on a plain folder, so the model is wrong";
            std::error_code ignored;
            fs::remove_all(plain / std::to_string(seed), ignored);

            folder_model::Hooks hooks;
            hooks.flush = [&]() -> std::string {
                auto done = desk.ask<table::FlushReply>(table::FlushArgs{});
                if (done) return {};
                std::ostringstream out;
                out << done.error();
                return out.str();
            };
            hooks.kill = [&] {
                // A daemon that died or reported before the kill is the fault.
                std::string fault = daemon_fault(desk);
                desk.kill();
                return fault;
            };
            hooks.start = [&]() -> std::string {
                start_and_mount(desk, point);
                return HasFatalFailure() ? "the daemon did not start or mount" : "";
            };
            folder_model::Exerciser mounted(point / ("seed-" + std::to_string(seed)), settings, hooks);
            const std::string on_mount = mounted.run();
            EXPECT_EQ(daemon_fault(desk), "");
            EXPECT_EQ(on_mount, "") << "in the mounted folder";
            std::cerr << "seed " << seed << ", " << count << " calls" << (on_mount.empty() ? " agree: " : " differ: ")
                      << mounted.summary() << "\n";
            if (HasFailure()) return;
            fs::remove_all(point / ("seed-" + std::to_string(seed)), ignored);
        }
        // A stop after the calls: it unmounts, and the sanitized daemon
        // looks for leaks as it ends, which a kill never lets it do.
        EXPECT_EQ(desk.stop(), "");
        EXPECT_EQ(sanitizer_report(desk.run_log()), "");
    }
};

TEST_F(FolderExerciser, EveryCallAnswersAsTheModelDoes) { exercise(seeds({1, 2}), calls(1500), false); }

TEST_F(FolderExerciser, EveryFileIsWholeAfterEachKill) { exercise(seeds({3}), calls(1500), true); }

// What the exerciser found, each as the few calls that show it.

// A file held open for writing keeps its staging file through a save of a
// new content, whose journal line says its bytes are saved; a write after
// the save, answered, comes back after a kill like any other.
TEST_F(FolderExerciser, AWriteAfterTheSaveOfAnOpenFileOutlivesAKill) {
    fs::path point;
    auto& desk = mounted_alone(point);
    ASSERT_FALSE(HasFailure());
    const fs::path file = point / "open.bin";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto saved_size = [&] {
        table::FilesArgs root;
        root.path = "";
        auto got = desk.ask<table::FilesReply>(root);
        if (got) {
            for (const auto& f : got->files) {
                if (f.name == "open.bin") return std::optional<std::uint64_t>(f.size);
            }
        }
        return std::optional<std::uint64_t>();
    };
    // Saved new, then saved again with a content of its own.
    std::string want;
    for (const std::size_t size : {64 * 1024, 66 * 1024}) {
        want.assign(size, static_cast<char>('a' + size % 26));
        ASSERT_EQ(::pwrite(fd, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
        ASSERT_TRUE(eventually([&] { return saved_size() == size; })) << "the file is not saved at " << size << " bytes";
    }
    // Over saved bytes and past the end.
    ASSERT_EQ(::pwrite(fd, "b", 1, 100), 1);
    ASSERT_EQ(::pwrite(fd, "c", 1, 70000), 1);
    want[100] = 'b';
    want.resize(70000);
    want += 'c';
    desk.kill();
    ::close(fd);
    start_and_mount(desk, point);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(read_text(file) == want) << "the file holds " << read_text(file).size() << " bytes";
    EXPECT_EQ(daemon_fault(desk), "");
}

}  // namespace folder_exerciser

}  // namespace

#pragma once
// The fixture of the mounted folder's scenarios: skips where FUSE cannot be
// used, mounts a device's files at a folder of the scratch space, starts a
// killed device again with its mount, tells a daemon that died or whose
// sanitizers reported from one that runs on, and detaches at the end
// whatever a killed device left mounted.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "velkarond/tests/devices/bed.hpp"

namespace testbed {

inline bool is_mounted(const fs::path& point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    }
    return false;
}

// The report of a sanitizer in a daemon's log, from its first line on (at
// most 40 lines); empty where there is none. The sanitized daemon stops at
// its first report, so a report is a fault even where the calls that
// followed it failed for want of a daemon.
inline std::string sanitizer_report(const std::string& log) {
    std::size_t at = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
        at = std::min(at, log.find(mark));
    }
    if (at == std::string::npos) return {};
    std::size_t from = log.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    std::size_t to = from;
    for (int lines = 0; lines < 40 && to != std::string::npos; ++lines) to = log.find('\n', to + 1);
    return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

class MountBed : public Bed {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "FUSE cannot be used here (it needs /dev/fuse and root), so the mounted view is not tried.";
        }
        Bed::SetUp();
    }
    void TearDown() override {
        Bed::TearDown();
        // The devices are stopped; a killed one may have left its mount.
        for (const auto& p : points_) {
            while (is_mounted(p)) {
                if (::umount2(p.c_str(), MNT_DETACH) != 0) break;
            }
        }
    }

    // Mounts the device's files at a folder of the scratch space and waits
    // until the status shows it; the folder.
    fs::path mount(Device& d, std::optional<fs::path> at = {}) {
        const fs::path point = at ? *at : lab.scratch() / (d.name() + "-files");
        points_.insert(point);
        EXPECT_EQ(mount_files_at(d, point), "");
        return point;
    }

    // A device of a person of its own, its files mounted at `point`. The
    // caller checks HasFailure() after it.
    Device& mounted_alone(fs::path& point) {
        auto& d = device("desk", lab.lan());
        if (!HasFailure()) EXPECT_EQ(set_up(d, "Ann"), "");
        if (!HasFailure()) point = mount(d);
        return d;
    }

    // The device started again after a kill and mounted where its settings
    // say, until the status shows it.
    void start_and_mount(Device& d, const fs::path& point) {
        ASSERT_EQ(d.start(), "");
        auto again = d.ask<table::PathReply>(table::MountArgs{});
        ASSERT_TRUE(again) << again.error();
        ASSERT_TRUE(eventually([&] {
            auto st = d.ask<table::StatusReply>(table::StatusArgs{});
            return st && st->mounted == point.string();
        }));
    }

    // Empty while the device's daemon runs and its log of this run holds
    // no sanitizer's report; else which of them, in a sentence and the
    // report.
    static std::string daemon_fault(const Device& d) {
        std::string report = sanitizer_report(d.run_log());
        if (!report.empty()) {
            // The rest of the report (its stacks) comes before the daemon ends.
            wait_for([&] { return !d.alive(); }, 30s, 50ms);
            report = sanitizer_report(d.run_log());
            return "The daemon of " + d.name() + " reported a fault:\n" + report;
        }
        if (!d.alive()) return "The daemon of " + d.name() + " ended by itself.";
        return {};
    }

    std::set<fs::path> points_;
};

}  // namespace testbed

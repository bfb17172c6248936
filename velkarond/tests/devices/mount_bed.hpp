#pragma once
// The fixture of the mounted folder's scenarios: skips where FUSE cannot be
// used, mounts a device's files at a folder of the scratch space, starts a
// killed device again with its mount, and detaches at the end whatever a
// killed device left mounted.

#include <sys/mount.h>
#include <unistd.h>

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

    std::set<fs::path> points_;
};

}  // namespace testbed

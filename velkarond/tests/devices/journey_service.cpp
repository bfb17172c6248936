// The daemon as a service: the deployment command installs the program
// for the user and starts its service, whose daemon answers on its control
// socket and is set up there; the service manager stops it and starts it
// again with the same identity; uninstalling stops it and removes the
// program and the unit but leaves the data folder, which a device started
// on it again still knows as the same person's.

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/deploy_home.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace {

using namespace testbed;

using JourneyService = Bed;

namespace journey_service {

bool answers(const fs::path& socket) { return ask_at<table::MeReply>(socket, table::MeArgs{}).has_value(); }

}  // namespace journey_service

using namespace journey_service;

TEST_F(JourneyService, InstalledStartedStoppedAndUninstalledLeavingItsData) {
    const int lan = lab.lan();
    const int host = lab.host("service", lan);
    DeployHome h(lab, host, lab.port(host, lan).ip + ":" + std::to_string(PORT));

    auto installed = h.velkaron({"install"});
    ASSERT_EQ(installed.status, 0) << installed << "\n--- service ---\n" << h.service_log();
    EXPECT_NE(installed.out.find("Service velkaron.service enabled and running"), std::string::npos) << installed;
    EXPECT_TRUE(fs::is_regular_file(h.bin()));
    EXPECT_TRUE(fs::exists(h.unit()) || fs::exists(h.home() / ".config" / "systemd" / "user" / "velkaron.service"));

    // The service's daemon answers, and is set up as Sam's first device.
    ASSERT_TRUE(eventually([&] { return answers(h.socket()); })) << h.service_log();
    ASSERT_EQ(set_up_at(h.socket(), "Sam", "service"), "");
    const std::string key = own_key_at(h.socket());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(ask_at<table::MeReply>(h.socket(), table::MeArgs{})->name, "Sam");

    // Stopped by the service manager, it answers no more; started again,
    // it is the same device of the same person.
    auto stopped = h.systemctl("stop");
    ASSERT_EQ(stopped.status, 0) << stopped;
    EXPECT_EQ(h.systemctl("is-active").out, "inactive\n");
    EXPECT_TRUE(eventually([&] { return !answers(h.socket()); }));
    auto started = h.systemctl("start");
    ASSERT_EQ(started.status, 0) << started;
    ASSERT_TRUE(eventually([&] { return answers(h.socket()); })) << h.service_log();
    EXPECT_EQ(own_key_at(h.socket()), key);
    EXPECT_EQ(ask_at<table::MeReply>(h.socket(), table::MeArgs{})->name, "Sam");

    // Uninstalled, keeping the data: the service is gone, the data stays.
    auto removed = h.velkaron({"uninstall", "--keep-data"});
    ASSERT_EQ(removed.status, 0) << removed;
    EXPECT_FALSE(fs::exists(h.bin()));
    EXPECT_FALSE(fs::exists(h.unit()));
    EXPECT_FALSE(fs::exists(h.state() / "pid"));
    EXPECT_TRUE(eventually([&] { return !answers(h.socket()); }));
    ASSERT_TRUE(fs::is_directory(h.data()));

    // A daemon started on a copy of what was left is Sam's device still.
    auto& again = device("again", lan);
    ASSERT_EQ(again.stop(), "");
    for (const auto& e : fs::directory_iterator(again.home())) {
        if (e.path().filename() != "config.toml") fs::remove_all(e.path());
    }
    for (const auto& e : fs::directory_iterator(h.data())) {
        const std::string name = e.path().filename().string();
        if (name == "config.toml" || e.is_socket()) continue;
        fs::copy(e.path(), again.home() / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    ASSERT_EQ(again.start(), "");
    EXPECT_EQ(own_key(again), key);
    EXPECT_EQ(again.ask<table::MeReply>(table::MeArgs{})->name, "Sam");
}

}  // namespace

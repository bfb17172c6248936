// A release: the daemon installed as a user service checks a release
// source inside its host's namespace, served by the test on that
// namespace's loopback: a manifest signed with the test build's release
// key and a build of the daemon that says it is the next version. The
// update installs it, the service restarts healthy and its daemon is the
// same person's device. A later release that crashes at once fails the
// health wait and is rolled back to the release before it, whose daemon
// answers again.

#include <sched.h>

#include "update/tests/release.hpp"
#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/deploy_home.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace {

using namespace testbed;

using JourneyRelease = Bed;

namespace journey_release {

namespace update_testing = velkaron_update::testing;

// The release source, listening on the loopback of a host's namespace:
// made on a thread that enters the namespace, so its socket lives there.
std::unique_ptr<update_testing::HttpServer> source_in(const std::string& space) {
    std::unique_ptr<update_testing::HttpServer> made;
    std::thread([&] {
        const int target = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0) return;
        if (::setns(target, CLONE_NEWNET) == 0) made = std::make_unique<update_testing::HttpServer>();
        ::close(target);
    }).join();
    return made;
}

// A signed release whose program says it is `version` and otherwise runs
// `run` with its words (an empty `run` crashes at once).
update_testing::Release release(const std::string& version, const fs::path& run) {
    update_testing::Release r(version);
    r.key = velkaron_crypto::sign::SigningKey::from_seed(update_testing::release_seed);
    std::string program = "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'velkaron " + version + "'; exit 0; fi\n";
    program += run.empty() ? "exit 3\n" : "exec '" + run.string() + "' \"$@\"\n";
    r.with("x86_64-unknown-linux-gnu", program);
    return r;
}

}  // namespace journey_release

using namespace journey_release;

TEST_F(JourneyRelease, AnUpdateInstallsAndACrashingReleaseRollsBack) {
    const int lan = lab.lan();
    const int host = lab.host("released", lan);
    DeployHome h(lab, host, lab.port(host, lan).ip + ":" + std::to_string(PORT));
    const fs::path build = deploy_program("update_test_velkaron");
    auto installed = h.velkaron({"install"}, "update_test_velkaron");
    ASSERT_EQ(installed.status, 0) << installed << "\n--- service ---\n" << h.service_log();
    ASSERT_TRUE(eventually([&] { return !own_key_at(h.socket()).empty() || set_up_at(h.socket(), "Sam", "home") == ""; }));
    const std::string key = own_key_at(h.socket());
    ASSERT_FALSE(key.empty()) << h.service_log();

    // The next version, a build of the daemon, from the source on loopback.
    auto source = source_in(lab.host_at(host).space);
    ASSERT_TRUE(source) << "the release source cannot listen in the namespace";
    release("0.1.32", build).serve(*source);
    auto checked = h.velkaron({"update", "--check", "--from", source->url()}, "update_test_velkaron");
    EXPECT_EQ(checked.status, 0) << checked;
    EXPECT_NE(checked.out.find("0.1.32"), std::string::npos) << checked;
    auto updated = h.velkaron({"update", "--from", source->url()}, "update_test_velkaron");
    ASSERT_EQ(updated.status, 0) << updated << "\n--- service ---\n" << h.service_log();
    EXPECT_NE(updated.out.find("Updated velkaron 0.1.31 -> 0.1.32; service restarted and healthy."), std::string::npos)
        << updated;
    EXPECT_EQ(h.velkaron({"version"}, "update_test_velkaron").status, 0);
    EXPECT_EQ(h.run(h.bin(), {"version"}).out, "velkaron 0.1.32\n");
    ASSERT_TRUE(eventually([&] { return own_key_at(h.socket()) == key; })) << h.service_log();

    // A release that crashes at once: the health wait fails and the one
    // before comes back, its daemon the same device.
    auto crashing = source_in(lab.host_at(host).space);
    ASSERT_TRUE(crashing);
    release("0.1.33", {}).serve(*crashing);
    auto rolled = h.velkaron({"update", "--from", crashing->url()}, "update_test_velkaron");
    EXPECT_NE(rolled.status, 0) << rolled;
    EXPECT_NE(rolled.err.find("update to 0.1.33 failed: the service did not stay active within 6s"), std::string::npos)
        << rolled;
    EXPECT_NE(rolled.err.find("Rolled back to 0.1.32. Service state: active."), std::string::npos) << rolled;
    EXPECT_EQ(h.run(h.bin(), {"version"}).out, "velkaron 0.1.32\n");
    EXPECT_TRUE(eventually([&] { return own_key_at(h.socket()) == key; })) << h.service_log();
    EXPECT_EQ(ask_at<table::MeReply>(h.socket(), table::MeArgs{})->name, "Sam");

    auto removed = h.velkaron({"uninstall", "--keep-data"}, "update_test_velkaron");
    EXPECT_EQ(removed.status, 0) << removed;
}

}  // namespace

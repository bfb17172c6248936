// What the extra instances run and make: the mailbox service (whose
// hosting task says, in the instance's account, whether its device is
// always on) on the recovery helper and on a persona, and the folders the
// main hub and the instances make, readable by their user alone.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "space/account.hpp"
#include "velkarond/tests/helper_fixture.hpp"

namespace helper_services_test {

namespace helper = velkarond::helper;
namespace account = velkaron_space::account;

// The instance's account says what its hosting task found out.
bool says_always_on(Daemon& hub) {
    const bool helps = hub.sessions && hub.sessions->conditions.helps();
    auto core = hub.core();
    const auto* holder = core->account();
    if (!holder || !holder->space) return false;
    const auto devices = account::devices(holder->space->state());
    const auto me = std::ranges::find(devices, hub.keys->signing->public_key(), &account::DeviceRecord::key);
    return me != devices.end() && me->always_on == helps;
}

// The permission bits of a folder; -1 when it is missing.
int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

using ExtraInstances = MainHub;

TEST_F(ExtraInstances, TheMailboxServiceRunsOnTheHelperAndOnAPersona) {
    const HelperKey id = made_persona();
    auto persona = on_main(helper::start_persona(hub, id));
    ASSERT_TRUE(persona) << persona.error().message();
    auto recovery = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(recovery) << recovery.error().message();
    // Its device record starts as not always on; the hosting task, which
    // the mailbox service starts, sets it on a device that counts as
    // plugged in on an unmetered network.
    for (const auto* instance : {&*persona, &*recovery}) {
        auto& h = *(*instance)->hub;
        EXPECT_TRUE(within(30s, [&] { return says_always_on(h); })) << h.paths.data_dir;
    }
}

TEST_F(ExtraInstances, FoldersAreTheUsersAlone) {
    // A main hub that makes its data folder itself.
    TempDir other;
    const auto fresh = velkarond::paths::Paths::inside(other.path() / "new" / "data");
    velkaron_platform::runtime::Runtime second{2, "fresh-test"};
    {
        auto started = start_hub(second, fresh);
        ASSERT_TRUE(started) << started.error().message();
        (*started)->endpoint.close();
    }
    second.shutdown(2000ms);

    const HelperKey id = made_persona();
    auto persona = on_main(helper::start_persona(hub, id));
    ASSERT_TRUE(persona) << persona.error().message();
    auto recovery = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(recovery) << recovery.error().message();
    for (const auto& dir : {fresh.data_dir, fresh.data_dir.parent_path(), fresh.staging(), paths.staging(),
                            paths.data_dir / "personas", (*persona)->hub->paths.data_dir,
                            (*persona)->hub->paths.staging(), paths.recovery_helper(),
                            (*recovery)->hub->paths.staging()}) {
        EXPECT_EQ(mode_of(dir), 0700) << dir;
    }
}

}  // namespace helper_services_test

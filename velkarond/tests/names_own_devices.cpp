// A picture set on one device of a person is fetched and cached by the
// names task of the person's other device, both hubs on loopback.

#include <gtest/gtest.h>

#include <cstdlib>

#include "space/account.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace names_own_devices {

using namespace own_devices;

class NamesOwnDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        // The names task's second: its back-off starts at 10 of them.
        ::setenv("VELKARON_TEST_NAMES_SECOND_MS", "20", 1);
        ASSERT_TRUE(own_devices::install_one_identity(a, b));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        friend_id.fill(0x61);
        Key32 space{};
        space.fill(0x62);
        auto account = *a.hub()->core()->account_id();
        ASSERT_TRUE(a.hub()->write_and_push(account, {velkaron_space::account::create_contact(friend_id, "Pat", space,
                                                                                             true, true)}));
    }
    void TearDown() override { ::unsetenv("VELKARON_TEST_NAMES_SECOND_MS"); }

    std::optional<velkaron_space::account::ContactRecord> pat(Device& d) {
        for (auto& c : d.hub()->core()->contacts()) {
            if (c.identity == friend_id) return c;
        }
        return std::nullopt;
    }

    Device a{"names-a"}, b{"names-b"};
    Key32 friend_id{};
};

TEST_F(NamesOwnDevices, APictureSetOnOneDeviceIsCachedOnTheOther) {
    TempDir files;
    std::string png(700'000, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7 + (i >> 8));
    png.replace(0, 4, "\x89PNG");
    write_file(files / "pat.png", png);
    auto contact = pat(a);
    ASSERT_TRUE(contact);
    auto set = a.hub()->runtime.block_on(velkarond::names::set_picture(a.hub(), *contact, (files / "pat.png").string()));
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(*set);
    EXPECT_EQ(read_file(**set), png);

    // B learns of A only now, so its first passes find nothing to fetch from.
    b.hub()->config()->peers = {a.address()};
    ASSERT_TRUE(own_devices::until([&] {
        auto on_b = pat(b);
        return on_b && on_b->picture && velkarond::names::picture(b.paths().data_dir, on_b->picture);
    }));
    const auto cached = velkarond::names::picture(b.paths().data_dir, pat(b)->picture);
    EXPECT_EQ(std::filesystem::path(*cached).extension(), ".png");
    EXPECT_EQ(read_file(*cached), png);
}

}  // namespace names_own_devices

}  // namespace

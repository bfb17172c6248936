// Dialling a contact's device again as a contact's, one dial a device at a
// time: a replace_session that starts while another is dialling that
// device ends at once and leaves the other's place; on its own it dials,
// the hub admits the new session, and the place is given back.

#include <gtest/gtest.h>

#include "velkarond/guardians/held.hpp"
#include "velkarond/tests/guarding_people.hpp"

namespace guardians_held_test {

namespace guardians = velkarond::guardians;

bool dialling(const Key32& device) {
    std::lock_guard held(guardians::DIALING_MUTEX);
    return guardians::DIALING.contains(device);
}

// Holds a device's place in DIALING as a dial under way would, for the
// life of the value.
struct DialUnderWay {
    explicit DialUnderWay(const Key32& device) : device(device) {
        std::lock_guard held(guardians::DIALING_MUTEX);
        taken = guardians::DIALING.insert(device).second;
    }
    ~DialUnderWay() {
        std::lock_guard held(guardians::DIALING_MUTEX);
        if (taken) guardians::DIALING.erase(device);
    }
    Key32 device;
    bool taken = false;
};

class GuardiansHeld : public GuardingPeople {
  protected:
    void replace(const velkarond::daemon::SessionRef& session) {
        runtime.handle().block_on(guardians::replace_session(a, bob->log.id(), session));
    }
};

TEST_F(GuardiansHeld, ASecondDialOfADeviceBeingDialledEndsAtOnce) {
    const Key32 device = peer_key(*b);
    const auto session = a->sessions->session(device);
    ASSERT_TRUE(session);
    const auto serial = a->sessions->serial_of(device);
    ASSERT_TRUE(serial);
    {
        const DialUnderWay first(device);
        ASSERT_TRUE(first.taken);
        replace(session);
        EXPECT_TRUE(dialling(device)) << "the first dial keeps its place";
        EXPECT_EQ(a->sessions->serial_of(device), serial) << "no second dial";
        EXPECT_FALSE(session->is_closed());
    }
    ASSERT_FALSE(dialling(device));
    // Alone, it dials the device at the session's address, and the hub
    // takes the new session in place of the old one.
    replace(session);
    EXPECT_FALSE(dialling(device)) << "its place is given back";
    EXPECT_TRUE(within(10s, [&] {
        const auto now = a->sessions->serial_of(device);
        return now && *now != *serial;
    }));
    EXPECT_TRUE(within(10s, [&] { return !sessions_with(*a, device).empty(); }));
}

}  // namespace guardians_held_test

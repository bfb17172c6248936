#pragma once
// People whose only device is a hub on 127.0.0.1, each with an identity and
// account from setup and discovery, port mapping and update checks off, for
// tests that make contacts by a real exchange.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "space/account.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace contact_people {

namespace account = velkaron_space::account;
using own_devices::Device;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// One person's only device: an identity and account from setup, then the hub.
struct Person {
    explicit Person(const char* name, const char* thread) : device(thread), name(name) {}

    void start() {
        auto prepared = velkarond::setup::prepare(device.paths());
        ASSERT_TRUE(prepared) << prepared.error().message();
        id = prepared->created.log.id();
        auto config = loopback_config();
        ASSERT_TRUE(velkarond::setup::install(device.paths(), std::move(*prepared), config, name));
        ASSERT_TRUE(device.start());
    }
    const std::shared_ptr<Daemon>& hub() const { return device.hub(); }
    std::vector<account::ContactRecord> contacts() { return hub()->core()->contacts(); }
    bool holds(const Key32& space) { return velkarond::core::open_in(hub()->core()->holders, space) != nullptr; }
    std::size_t held() { return hub()->core()->holders.size(); }
    std::vector<Key32> heads(const Key32& space) { return hub()->core()->heads(space); }

    Device device;
    std::string name;
    Key32 id{};
};

// `by` invites and `who` takes the invitation up; the failure's text, or
// none once each holds a record of the other.
inline std::optional<std::string> befriend(Person& by, Person& who) {
    auto made = velkarond::contacts::invite_with(*by.hub(), {});
    if (!made) return made.error().message();
    auto accepted = who.hub()->runtime.block_on(velkarond::contacts::accept(
        who.hub(), account::Met{.how = 1}, made->to_text(), std::nullopt, true, true, true));
    if (!accepted) return velkarond::contacts::message(accepted.error());
    const auto knows = [](Person& x, const Key32& id) {
        const auto all = x.contacts();
        return std::ranges::any_of(all, [&](const account::ContactRecord& c) { return c.identity == id; });
    };
    if (!own_devices::until([&] { return knows(by, who.id) && knows(who, by.id); })) return "no contact records";
    return std::nullopt;
}

// After the exchange its session turns a contact's on both sides: both see
// each other in touch.
inline std::optional<std::string> in_touch(Person& by, Person& who) {
    const auto sees = [](Person& x, const Key32& id) {
        const auto all = x.hub()->sessions->contacts_in_touch();
        return std::ranges::any_of(all, [&](const auto& pair) { return pair.first == id; });
    };
    if (!own_devices::until([&] { return sees(by, who.id) && sees(who, by.id); })) return "not in touch";
    return std::nullopt;
}

}  // namespace contact_people

}  // namespace

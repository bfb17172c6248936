#pragma once
// The fixture of the test bed's scenarios: a Lab, the devices made on it
// (stopped before the Lab's namespaces go), and the steps most scenarios
// share. A scenario starts devices, makes them one person's, drives
// requests and waits for a condition:
//
//   const int lan = lab.lan();
//   auto& a = device("desk", lan);
//   auto& b = device("laptop", lan);
//   one_person({&a, &b});
//   ASSERT_TRUE(rename(a, own_key(a), "Study").has_value());
//   EXPECT_TRUE(eventually([&] { return lists_agree({&a, &b}, 2); }));
//
// Skips with one sentence where namespaces cannot be made.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "velkarond/tests/devices/world.hpp"

namespace testbed {

// Whether the programs the devices run were built with the sanitizers (as
// their tree's settings say), several times slower than the optimised
// program: a bound that tells a prompt path from a slow one allows them more.
inline bool sanitized() {
    static const bool yes = [] {
        std::ifstream in(programs_tree() / "CMakeCache.txt");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VELKARON_SANITIZE:BOOL="))
                return line.ends_with("=ON") || line.ends_with("=TRUE") || line.ends_with("=1");
        }
        return false;
    }();
    return yes;
}

// The port every device listens on, on its own address.
inline constexpr int PORT = 7171;

class Bed : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!lab.ok()) GTEST_SKIP() << lab.unavailable();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& d : made_) {
                const std::string log = d->log();
                std::cerr << "--- the log of " << d->name() << " (its end) ---\n"
                          << (log.size() > 40000 ? log.substr(log.size() - 40000) : log) << "\n";
            }
        }
        made_.clear();
    }

    // A device on a LAN, listening on its address there (or on every
    // address, `everywhere`), started. Fails the test when it does not start.
    Device& device(const std::string& name, int lan, bool everywhere = false, const std::string& config = {}) {
        const int host = lab.host(name, lan);
        const std::string ip = lab.port(host, lan).ip;
        hosts_.push_back(host);
        made_.push_back(std::make_unique<Device>(lab, host, name,
                                                 (everywhere ? "0.0.0.0" : ip) + ":" + std::to_string(PORT), config));
        if (lab.ok()) {
            const std::string e = made_.back()->start();
            EXPECT_EQ(e, "") << name;
        } else {
            ADD_FAILURE() << lab.unavailable();
        }
        return *made_.back();
    }
    // The Lab's index of a device's host, in the order made.
    int host_of(const Device& d) const {
        for (std::size_t i = 0; i < made_.size(); ++i) {
            if (made_[i].get() == &d) return hosts_[i];
        }
        std::abort();
    }
    std::string ip_of(const Device& d, int lan) const { return lab.port(host_of(d), lan).ip; }

    // First setup on the first device, naming its person, the others added
    // by code one by one, and the lists agreeing on all of them. The
    // person's recovery words go to `words` when asked for; `find` says
    // how the typing device finds the new one.
    void one_person(const std::vector<Device*>& all, const std::string& person = "Ada", std::string* words = nullptr,
                    Find find = Find::ByMulticastDns) {
        ASSERT_EQ(set_up(*all.front(), person, words), "");
        std::vector<const Device*> joined{all.front()};
        for (std::size_t i = 1; i < all.size(); ++i) {
            auto named = pair(*all.front(), *all[i], find);
            ASSERT_TRUE(named) << all[i]->name() << ": " << named.error();
            joined.push_back(all[i]);
            ASSERT_TRUE(eventually([&] { return lists_agree(joined, joined.size()); }))
                << "the device lists do not agree after adding " << all[i]->name();
        }
    }

    // The two devices most scenarios start from: a desk and a laptop on one
    // LAN, made one person's. The caller checks HasFailure() after it.
    struct Two {
        Device& desk;
        Device& laptop;
    };
    Two desk_and_laptop() {
        const int lan = lab.lan();
        auto& desk = device("desk", lan);
        auto& laptop = device("laptop", lan);
        if (!HasFailure()) one_person({&desk, &laptop});
        return {desk, laptop};
    }

    // Whether `done` holds within the deadline.
    template <class P>
    static bool eventually(P&& done, std::chrono::milliseconds limit = DEADLINE) {
        return wait_for(std::forward<P>(done), limit, 50ms);
    }

    Lab lab;

  private:
    std::vector<std::unique_ptr<Device>> made_;
    std::vector<int> hosts_;
};

}  // namespace testbed

#pragma once
// Ada and Bob, each on a velkarond process of their own in a network
// namespace on one LAN, as the test bed runs them: set up, and contacts of
// each other.

#include <optional>
#include <string>

#include "velkarond/tests/devices/people.hpp"

namespace bench_velkarond {

struct LabPair {
    testbed::Lab lab;
    std::optional<testbed::Device> ada, bob;
    // Each one's short id of the other.
    testbed::ShortId to_bob{}, to_ada{};

    // Empty once both run and have met, else why not.
    std::string start() {
        const int lan = lab.lan();
        const int ada_host = lab.host("ada", lan), bob_host = lab.host("bob", lan);
        if (!lab.ok()) return lab.unavailable();
        ada.emplace(lab, ada_host, "ada-desk", lab.port(ada_host, lan).ip + ":7171");
        bob.emplace(lab, bob_host, "bob-desk", lab.port(bob_host, lan).ip + ":7171");
        for (testbed::Device* d : {&*ada, &*bob}) {
            if (auto e = d->start(); !e.empty()) return d->name() + " did not start: " + e;
        }
        if (auto e = testbed::set_up(*ada, "Ada"); !e.empty()) return "setup: " + e;
        if (auto e = testbed::set_up(*bob, "Bob"); !e.empty()) return "setup: " + e;
        auto met = testbed::meet(*ada, "Ada", *bob, "Bob");
        if (!met) return "meeting: " + met.error().text;
        to_bob = met->first;
        to_ada = met->second;
        return {};
    }
};

}  // namespace bench_velkarond

#pragma once
// The fixture of the scenarios with one host for two people. Ada, Bo and
// Dee each sit behind a router that maps ports at random; Cy's always-on
// device on the outside hosts Bo and Dee, and Ada, whom Cy does not know,
// knows both: she reaches either only through Cy, under that person's
// token. Its helpers are members, so that the like-named helpers of other
// scenarios in a unity batch do not meet them.

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace testbed {

class SharedHostBed : public Bed {
  protected:
    // The four devices, and each person as another lists them: `bo_at_ada`
    // is Bo as Ada's device lists him.
    Device* cy = nullptr;
    Device* ada = nullptr;
    Device* bo = nullptr;
    Device* dee = nullptr;
    ShortId bo_at_ada{}, ada_at_bo{}, dee_at_ada{}, ada_at_dee{}, dee_at_bo{}, bo_at_dee{}, bo_at_cy{}, dee_at_cy{};
    int outside = 0;

    // Starts the four behind their routers, Cy on the outside LAN, each its
    // own person's, with Cy its own host. The caller checks
    // HasFatalFailure() after it.
    void start_four() {
        outside = lab.lan();
        const int ada_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
        const int bo_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
        const int dee_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
        cy = &device("cy", outside);
        // On every address: to meet, each may have one on another LAN too.
        ada = &device("ada", ada_home, true);
        bo = &device("bo", bo_home, true);
        dee = &device("dee", dee_home, true);
        ASSERT_FALSE(HasFailure());
        for (const auto& [d, name] :
             {std::pair{cy, "Cy"}, std::pair{ada, "Ada"}, std::pair{bo, "Bo"}, std::pair{dee, "Dee"}})
            ASSERT_EQ(set_up(*d, name), "") << name;
        table::HostArgs host;
        host.addresses = std::vector<std::string>{ip_of(*cy, outside) + ":" + std::to_string(PORT)};
        auto hosted = cy->ask<table::HostReply>(host);
        ASSERT_TRUE(hosted) << hosted.error();
    }

    // Cy meets the person of `d` and hosts them, with room for envelopes
    // and relays; `at_cy` is that person as Cy lists them.
    void host_at_cy(const Device& d, const std::string& name, ShortId& at_cy) {
        auto met = meet(*cy, "Cy", d, name);
        ASSERT_TRUE(met) << met.error();
        at_cy = met->first;
        table::HostOfferArgs offer;
        offer.envelopes = 100;
        offer.relay_mb = 50;
        offer.devices = std::vector<std::string>{"cy"};
        ASSERT_EQ(host_contact(*cy, met->first, d, met->second, offer), "");
    }

    // `a` meets `b` on a LAN where both have an interface, dialling `a`
    // there; each person as the other lists them.
    void meet_on(int lan, const Device& a, const std::string& a_name, const Device& b, const std::string& b_name,
                 ShortId& b_at_a, ShortId& a_at_b) {
        auto met = meet(a, a_name, b, b_name, ip_of(a, lan) + ":" + std::to_string(PORT));
        ASSERT_TRUE(met) << met.error();
        std::tie(b_at_a, a_at_b) = *met;
    }

    // The four started; Ada meets Bo and Dee (and Bo meets Dee, with
    // `bo_meets_dee`) on the outside LAN, where each has an interface until
    // Ada holds the reach records of Bo and Dee, and Cy hosts Bo and Dee.
    // Then each sits behind its router alone, all four running. The caller
    // checks HasFatalFailure() after it.
    void meet_around_cy(bool bo_meets_dee) {
        start_four();
        if (HasFatalFailure()) return;
        for (Device* d : {ada, bo, dee}) lab.attach(host_of(*d), outside);
        ASSERT_TRUE(lab.ok()) << lab.unavailable();
        meet_on(outside, *ada, "Ada", *bo, "Bo", bo_at_ada, ada_at_bo);
        if (HasFatalFailure()) return;
        meet_on(outside, *ada, "Ada", *dee, "Dee", dee_at_ada, ada_at_dee);
        if (HasFatalFailure()) return;
        if (bo_meets_dee) meet_on(outside, *bo, "Bo", *dee, "Dee", dee_at_bo, bo_at_dee);
        if (HasFatalFailure()) return;
        host_at_cy(*bo, "Bo", bo_at_cy);
        if (HasFatalFailure()) return;
        host_at_cy(*dee, "Dee", dee_at_cy);
        if (HasFatalFailure()) return;
        // Each knows where the hosted ones are reached before they all leave.
        ASSERT_TRUE(eventually([&] {
            return !status(*ada, bo_at_ada).their_reach.empty() && !status(*ada, dee_at_ada).their_reach.empty() &&
                   (!bo_meets_dee ||
                    (!status(*bo, dee_at_bo).their_reach.empty() && !status(*dee, bo_at_dee).their_reach.empty()));
        })) << "the reach records of Bo and Dee did not reach their contacts";

        // Behind their routers alone from now on, as after a move.
        for (Device* d : {ada, bo, dee}) ASSERT_TRUE(lab.detach(host_of(*d), outside)) << d->name();
    }

    // In touch is not yet present: on a busy machine a look may reach Cy's
    // device between the session and the presenting. The hosted pass
    // collects only after its presenting came back.
    bool present_at_cy(const Device& d, const ShortId& at_cy) const {
        return online(*cy, at_cy) && d.run_log().find("collecting at ") != std::string::npos;
    }

  public:
    static table::ContactStatusReply status(const Device& d, const ShortId& who) {
        table::ContactStatusArgs args;
        args.who = ref_of(who);
        auto got = d.ask<table::ContactStatusReply>(args);
        return got ? *got : table::ContactStatusReply{};
    }
    // The contact's device `d` shows in session, when one is.
    static std::optional<table::SessionDevice> in_session(const Device& d, const ShortId& who) {
        for (auto& s : status(d, who).devices) {
            if (s.online) return s;
        }
        return std::nullopt;
    }
    static bool online(const Device& d, const ShortId& who) { return in_session(d, who).has_value(); }
    static bool shows(const Device& d, const ShortId& who, const std::string& text) {
        return message_of(messages(d, who), text).has_value();
    }
};

}  // namespace testbed

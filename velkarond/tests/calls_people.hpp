#pragma once
// People for call tests, each device a running hub on 127.0.0.1 with
// discovery, port mapping and update checks off: Cy with one device, and
// Ada with two (B1 and B2) sharing one identity. Cy and Ada are contacts by
// a real exchange, and Cy is in session with both of Ada's devices. Tests
// drive every device through its control socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/control/calls.hpp"
#include "velkarond/peers/roster.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/transport/transport.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace calls_people {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
namespace account = velkaron_space::account;
using own_devices::Device;
using own_devices::until;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;

inline velkaron_interface::typed::Reference id_ref(const Key32& id) {
    return velkaron_interface::typed::Reference::id(Bytes(id.begin(), id.end()));
}

// Short waits for every call a test makes, the ring itself included. The
// signal limit stays the product's: a signal cut short on a loaded machine
// is lost, and a device it should have ended then rings until its time.
inline velkarond::calls::Timings quick() {
    velkarond::calls::Timings t;
    t.ring = 20s;
    t.late_ring = 300ms;
    return t;
}

// One request on a hub's control socket: its reply, or its refusal's text.
template <class R, class A>
std::expected<R, std::string> ask_at(velkaron_platform::runtime::Runtime& clients, const std::filesystem::path& socket,
                                     const A& args) {
    auto h = clients.handle().block_on(velkarond::transport::connect(clients.handle(), socket));
    if (!h) return std::unexpected(h.error().message());
    auto message = table::Ask<A>::encode(args);
    if (!message) return std::unexpected(message.error().text);
    if (auto sent = clients.handle().block_on(h->writer.send(*message)); !sent)
        return std::unexpected(sent.error().message());
    auto r = clients.handle().block_on(velkaron_platform::timer::timeout(20s, h->reader.recv()));
    if (!r) return std::unexpected(std::string("no reply in time"));
    auto* bytes = std::get_if<Bytes>(&*r);
    if (!bytes) return std::unexpected(std::string("no reply"));
    auto reply = velkaron_interface::typed::read_reply_into<R>(table::Ask<A>::entry().name, *bytes);
    if (reply) return std::move(*reply);
    if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&reply.error())) return std::unexpected(f->message);
    return std::unexpected(std::string("an unreadable reply"));
}

class People : public ::testing::Test {
  protected:
    void SetUp() override {
        auto prepared = velkarond::setup::prepare(cy.paths());
        ASSERT_TRUE(prepared) << prepared.error().message();
        cy_id = prepared->created.log.id();
        ASSERT_TRUE(velkarond::setup::install(cy.paths(), std::move(*prepared), loopback_config(), "Cy"));
        ASSERT_TRUE(own_devices::install_one_identity(b1, b2, "Desk"));
        for (Device* d : {&cy, &b1, &b2}) ASSERT_TRUE(d->start("127.0.0.1:0", [](auto& hub) { shrink(hub); }));
        ada_id = b1.hub()->core()->identity->log.id();
        b1.hub()->config()->peers = {b2.address()};
        ASSERT_TRUE(until([&] { return b1.hub()->sessions->is_online(b2.link()); }));
        ASSERT_TRUE(until([&] { return b2.hub()->core()->account_id().has_value(); }));
        // Cy invites, B1 takes the invitation up; B2 learns the contact from B1.
        auto made = velkarond::contacts::invite_with(*cy.hub(), {});
        ASSERT_TRUE(made) << made.error().message();
        auto accepted = b1.hub()->runtime.block_on(velkarond::contacts::accept(
            b1.hub(), account::Met{.how = 1}, made->to_text(), std::nullopt, true, true, true));
        ASSERT_TRUE(accepted) << velkarond::contacts::message(accepted.error());
        ASSERT_TRUE(until([&] { return knows(cy, ada_id) && knows(b1, cy_id) && knows(b2, cy_id); }, 40s));
        // B2 takes Cy's log as a sync with B1 would bring it, so that it can
        // check Cy's device proof.
        {
            const auto log = velkarond::core::log_bytes(cy.hub()->core()->identity->log);
            ASSERT_TRUE(b2.hub()->core()->ingest_other(cy_id, log));
            auto& hub = *b2.hub();
            auto states = velkarond::daemon::core_roster([&]() -> std::optional<velkarond::daemon::Locked<velkarond::core::Core>> {
                              return hub.core();
                          })->states();
            if (const auto& update = hub.sessions->deps().directory_update)
                update(std::move(states.own), std::move(states.connectable));
        }
        // Cy dials the exchange's device again as a contact's, and Ada's other
        // device reaches Cy itself; a device not in touch by then dials Cy.
        for (Device* d : {&b1, &b2}) {
            if (until([&] { return touches(*d, cy_id); }, 10s)) continue;
            std::string why;
            const bool dialled = until([&] {
                auto target = velkaron_link::endpoint::Target::make(*cy.hub()->endpoint.udp_addr(),
                                                                    velkaron_link::carrier::CarrierKind::Udp,
                                                                    cy.hub()->keys->link->public_key());
                auto s = dialer.handle().block_on(d->hub()->endpoint.connect(std::move(target)));
                if (!s) {
                    why = s.error().display();
                    return false;
                }
                d->hub()->sessions->on_session(velkarond::daemon::link_session(std::move(*s)));
                return true;
            }, 10s);
            ASSERT_TRUE(dialled) << (d == &b1 ? "B1: " : "B2: ") << why;
        }
        ASSERT_TRUE(until([&] { return touches(b1, cy_id) && touches(b2, cy_id) && settled(); }, 40s));
    }
    void TearDown() override { clients.shutdown(2000ms); }

    static void shrink(velkarond::daemon::Daemon& hub) {
        if (hub.calls) hub.calls->timings = quick();
    }
    static bool knows(Device& d, const Key32& id) {
        const auto all = d.hub()->core()->contacts();
        return std::ranges::any_of(all, [&](const account::ContactRecord& c) { return c.identity == id; });
    }
    // The sessions of a device's open links with `person`, by handshake.
    static std::vector<Key32> open_sessions(Device& d, const Key32& person) {
        std::vector<Key32> out;
        for (const auto& ref : d.hub()->sessions->sessions_of(person))
            if (ref && ref->link() && !ref->is_closed()) out.push_back(ref->link()->handshake_hash());
        return out;
    }
    // Cy holds one session with each of Ada's devices, and each device holds
    // that same one with Cy. Devices that dialled each other at once keep
    // one session of the two and close the other; a call rung before both
    // sides agree on which may send a device's ring or end over the one
    // about to close.
    bool settled() {
        const auto cys = open_sessions(cy, ada_id);
        if (cys.size() != 2) return false;
        return std::ranges::all_of(std::array{&b1, &b2}, [&](Device* d) {
            const auto theirs = open_sessions(*d, cy_id);
            return theirs.size() == 1 && std::ranges::find(cys, theirs.front()) != cys.end();
        });
    }
    static bool touches(Device& d, const Key32& id) {
        const auto all = d.hub()->sessions->contacts_in_touch();
        return std::ranges::any_of(all, [&](const auto& pair) { return pair.first == id; });
    }

    // The request's reply, or its refusal's text.
    template <class R, class A>
    std::expected<R, std::string> ask(Device& d, const A& args) {
        return ask_at<R>(clients, d.paths().socket, args);
    }
    // "done", or the refusal's text.
    template <class A>
    std::string done(Device& d, const A& args) {
        auto r = ask<table::Done>(d, args);
        return r ? std::string("done") : r.error();
    }

    // The current call's state, "" with none.
    std::string state(Device& d) {
        auto r = ask<table::CallReply>(d, table::CallArgs{});
        return r && r->call ? r->call->state : std::string();
    }
    // How the last call ended, "" when none did.
    std::string ended(Device& d) {
        auto r = ask<table::CallReply>(d, table::CallArgs{});
        return r && r->ended ? r->ended->how : std::string();
    }
    bool shows(Device& d, const std::string& want) {
        return until([&] { return state(d) == want; });
    }
    bool ends(Device& d, const std::string& how) {
        return until([&] { return state(d).empty() && ended(d) == how; });
    }

    std::string ring_ada(std::optional<std::vector<std::string>> names = std::nullopt) {
        table::CallStartArgs start;
        start.who = id_ref(ada_id);
        start.format_names = std::move(names);
        return done(cy, start);
    }

    velkaron_platform::runtime::Runtime clients{2, "calls-clients"};
    velkaron_platform::runtime::Runtime dialer{1, "calls-dial"};
    Device cy{"call-cy"};
    Device b1{"call-b1"};
    Device b2{"call-b2"};
    Key32 cy_id{};
    Key32 ada_id{};
};

}  // namespace calls_people

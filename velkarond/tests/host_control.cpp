// This device as its person's host through the control socket of a
// running hub: host and host-off, the recovery sheet, the status reply's
// count, the refusals, and the housekeeping steps that keep the grant.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "space/account.hpp"
#include "velkarond/host/own.hpp"
#include "velkarond/hub/housekeeping.hpp"
#include "velkarond/tests/host_devices.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

using namespace host_test;
namespace account = velkaron_space::account;

// Runs each test against a fresh device "Desk" that owns an identity and an account, with its hub
// already running. Most tests count account entries before and after a step, so SetUp has to let
// the hub's own start-up writes finish first; a late one would be counted as the test's.
class HostControl : public ::testing::Test {
  protected:
    void SetUp() override {
        words = h.make_identity("Desk");
        // Hosting is expected to switch retention to "full". Starting from "on-demand" makes that
        // switch visible; from "full" the checks in HostThenHostOff would pass without it.
        h.start("Desk", [](velkarond::config::Config& c) { c.retention = "on-demand"; });
        settle();
        // The hosting task says once, soon after the start, whether this
        // device is always on: waited for, so no test counts that write.
        ASSERT_TRUE(within(30s, [&] {
            auto hub = h.hub();
            const bool helps = hub->sessions && hub->sessions->conditions.helps();
            auto core = hub->core();
            const auto* holder = core->account();
            // Either pointer may be null; the poll then answers false and tries again rather than
            // reading through it.
            if (!holder || !holder->space) return false;
            const auto devices = account::devices(holder->space->state());
            const auto me = std::ranges::find(devices, hub->keys->signing->public_key(), &account::DeviceRecord::key);
            return me != devices.end() && me->always_on == helps;
        }));
    }
    // One housekeeping pass run to its end: the placement record and the
    // host steps written by then, whatever passes ran before.
    void settle() {
        // A lambda coroutine reads its captures from the closure, not from its own frame. The
        // closure is therefore a named local that outlives block_on, and it holds the hub until
        // the pass is done.
        auto pass = [hub = h.hub()]() -> asio::awaitable<void> { co_await velkarond::daemon::housekeeping_pass(hub); };
        h.block_on(pass());
    }
    // A refusal is thrown because gtest's fatal assertions do not compile in a function that
    // returns a value. The exception fails the test and carries the refusal's text.
    table::HostReply host(std::vector<std::string> addresses) {
        table::HostArgs args;
        args.addresses = std::move(addresses);
        auto r = h.ask<table::HostReply>(args, "host");
        if (!r) throw std::runtime_error("host refused: " + r.error().text);
        return std::move(*r);
    }
    table::StatusReply status() {
        auto r = h.ask<table::StatusReply>(table::StatusArgs{}, "status");
        if (!r) throw std::runtime_error("status refused: " + r.error().text);
        return std::move(*r);
    }
    // The number of entries in the account space.
    std::size_t account_entries() {
        // Zero also stands for a missing account or space, so the tests compare two counts taken
        // around a step and do not read one count by itself.
        auto core = h.hub()->core();
        const auto* holder = core->account();
        return holder && holder->space ? holder->space->graph().sequence().size() : 0;
    }
    std::optional<velkaron_space::grant::Grant> grant() { return velkarond::host::own_grant(*h.hub()); }

    HostDevice h{"host-h"};
    std::string words;
};

// Keeps the order of the endpoints, so comparing with a list checks the order as well as the
// addresses.
std::vector<std::string> texts(const velkaron_space::grant::Grant& g) {
    std::vector<std::string> out;
    for (const auto& e : g.endpoints) out.push_back(e.to_string());
    return out;
}

// Follows one grant from host to host-off and checks it at each place it shows: the reply, the
// grant, the running settings, the saved file, the status count, the sheet and the device node.
TEST_F(HostControl, HostThenHostOff) {
    const std::string at = h.address();
    const auto reply = host({at});
    ASSERT_EQ(reply.hosts.size(), 1u);
    EXPECT_EQ(reply.hosts[0].addresses, std::vector<std::string>{at});
    EXPECT_EQ(reply.hosts[0].name, "Desk");
    EXPECT_EQ(reply.hosts[0].key, h.host_key());
    // Loopback at the listening port: only the network-only warning.
    ASSERT_EQ(reply.warnings.size(), 1u);
    EXPECT_TRUE(reply.warnings[0].starts_with("every address given is on this network only")) << reply.warnings[0];

    const auto g = grant();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->services, (std::vector<std::uint64_t>{3, 6, 4, 5}));
    EXPECT_EQ(texts(*g), std::vector<std::string>{at});
    {
        // The running settings and the file on disk are checked apart: a change made in memory
        // alone would be lost at the next start, and one made on disk alone would not act until
        // then.
        const auto settings = *h.hub()->config();
        EXPECT_TRUE(settings.host);
        EXPECT_EQ(settings.retention, "full");
        auto saved = velkarond::config::Config::load(h.paths().config());
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->host);
        EXPECT_EQ(saved->retention, "full");
    }
    EXPECT_EQ(status().hosts, std::optional<std::uint64_t>(1));
    auto sheet = h.ask<table::RecoverySheetReply>(table::RecoverySheetArgs{}, "recovery-sheet");
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->hosts, reply.hosts);

    // The same again writes nothing.
    settle();
    // The settle above lets the passes that follow the first request finish, so the count taken
    // here is at rest and a higher one after the repeat could not be blamed on them.
    const std::size_t before = account_entries();
    (void)host({at});
    EXPECT_EQ(account_entries(), before);

    auto off = h.ask<table::HostsReply>(table::HostOffArgs{}, "host-off");
    ASSERT_TRUE(off) << off.error();
    EXPECT_TRUE(off->hosts.empty());
    EXPECT_FALSE(grant());
    {
        const auto settings = *h.hub()->config();
        EXPECT_FALSE(settings.host);
        // Host-off clears the host flag but does not bring back the earlier "on-demand"; retention
        // stays as hosting left it.
        EXPECT_EQ(settings.retention, "full");
        auto saved = velkarond::config::Config::load(h.paths().config());
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->host);
    }
    {
        auto core = h.hub()->core();
        const auto devices = account::devices(core->account()->space->state());
        const auto me = std::ranges::find(devices, h.hub()->keys->signing->public_key(), &account::DeviceRecord::key);
        // The device node itself must survive host-off. Its host flags and endpoints are cleared,
        // and with them it stops being a restore point.
        ASSERT_NE(me, devices.end());
        EXPECT_FALSE(me->own_host);
        EXPECT_FALSE(me->own_host_second);
        EXPECT_TRUE(me->endpoints.empty());
        EXPECT_FALSE(account::is_restore_point(core->account()->space->state(), me->key));
    }
    // Zero is a real count here. A device that belongs to no one gives an empty optional instead,
    // as BelongsToNoOne checks.
    EXPECT_EQ(status().hosts, std::optional<std::uint64_t>(0));
}

// The sheet lists the person's devices that are restore points while
// they are keys of the identity: a removed one leaves it, though its node
// still says it hosts.
TEST_F(HostControl, RemovedDeviceLeavesTheSheet) {
    (void)host({h.address()});
    auto hub = h.hub();
    // The laptop has no hub of its own. It exists as a key in the identity and a node in the
    // account, which is enough for the sheet.
    const auto laptop = velkaron_identity::log::DeviceKeys::generate();
    const auto laptop_key = laptop.signing.public_key();
    // Makes one identity entry, records it, and tells the hub afterwards. The inner block ends the
    // core handle before identity_changed runs, so the hub is told about a change that is already
    // recorded.
    const auto change_identity = [&](const std::function<velkaron_identity::log::Result<velkaron_identity::log::IdentityEntry>(
                                         velkarond::core::Identity&)>& change) {
        {
            auto core = hub->core();
            auto made = change(*core->identity);
            ASSERT_TRUE(made);
            ASSERT_TRUE(core->identity->record_own(*made));
        }
        hub->identity_changed();
    };
    change_identity([&](velkarond::core::Identity& identity) {
        return identity.log.add_key(hub->keys->device.signing,
                                    laptop.request(identity.log.id(), velkaron_identity::log::Power::Device),
                                    &identity.key_pairs.front());
    });
    const auto account_id = *hub->core()->account_id();
    ASSERT_TRUE(hub->write_and_push(account_id, {account::create_device(laptop_key, "Laptop", false, false)}));
    std::vector<velkarond::core::SpaceOp> ops;
    {
        // The steps are worked out from the account as it stands after create_device, so the
        // Laptop node is already in the state passed here. They are written after this block, once
        // the core handle is gone.
        auto core = hub->core();
        const std::vector<velkaron_encoding::value::Record> records{
            velkaron_space::grant::Endpoint::parse("198.51.100.7:7171")->record()};
        ops = account::own_host_ops(core->account()->space->state(), laptop_key, true, true, records, true);
    }
    ASSERT_TRUE(hub->write_and_push(account_id, std::move(ops)));
    // Names are sorted because the order of the sheet's rows is not what this test is about.
    const auto names = [&] {
        auto sheet = h.ask<table::RecoverySheetReply>(table::RecoverySheetArgs{}, "recovery-sheet");
        if (!sheet) throw std::runtime_error(sheet.error().text);
        std::vector<std::string> out;
        for (const auto& row : sheet->hosts) out.push_back(row.name);
        std::ranges::sort(out);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Desk", "Laptop"}));
    EXPECT_EQ(status().hosts, std::optional<std::uint64_t>(2));

    // Removes the key from the identity alone; the test writes nothing to the account. The sheet
    // and the count must drop from two to one by looking at the identity's keys.
    change_identity([&](velkarond::core::Identity& identity) {
        return identity.log.remove_key(hub->keys->device.signing, laptop_key);
    });
    EXPECT_EQ(names(), std::vector<std::string>{"Desk"});
    EXPECT_EQ(status().hosts, std::optional<std::uint64_t>(1));
    auto core = hub->core();
    const auto devices = account::devices(core->account()->space->state());
    const auto node = std::ranges::find(devices, laptop_key, &account::DeviceRecord::key);
    ASSERT_NE(node, devices.end());
    // The node still claims to host, which shows that Laptop left the sheet through its missing
    // key and not through a cleared flag.
    EXPECT_TRUE(node->own_host);
}

// Refusals change nothing; each request's required argument is asked for
// before anything runs.
TEST_F(HostControl, Refusals) {
    const std::size_t before = account_entries();
    auto none = h.ask<table::HostReply>(table::HostArgs{}, "host");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text.starts_with("give the address other devices reach this one at, with the port it "
                                              "listens on (" +
                                              std::to_string(h.port()) + "): for this network, `velkaron host --address "))
        << none.error();
    table::HostArgs bad;
    // A good address comes first and a bad one second, so a request handled address by address
    // would leave something behind. The entry count, grant and setting checked below show that it
    // did not.
    bad.addresses = std::vector<std::string>{h.address(), "nowhere"};
    auto refused = h.ask<table::HostReply>(bad, "host");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "nowhere is not an address; it looks like 192.168.1.20:7171");
    // Every address of this device at once is none another device can dial.
    const std::string port = std::to_string(h.port());
    // The unspecified address in three spellings: IPv4, IPv6, and IPv4 mapped into IPv6. The last
    // has a fixed port, so the refusal does not hang on the listening port. Its explicit
    // std::string is needed, since the braced list deduces one type from all its elements.
    for (const std::string& everywhere : {"0.0.0.0:" + port, "[::]:" + port, std::string("[::ffff:0.0.0.0]:7171")}) {
        table::HostArgs any;
        any.addresses = std::vector<std::string>{h.address(), everywhere};
        auto r = h.ask<table::HostReply>(any, "host");
        ASSERT_FALSE(r) << everywhere;
        EXPECT_EQ(r.error().text, everywhere +
                                      " is no address another device can reach: give the one they reach this device "
                                      "at, like 192.168.1.20:7171. Nothing was changed.");
    }
    // Covers the five refused requests above together: no address, one unreadable address, and the
    // three spellings.
    EXPECT_EQ(account_entries(), before);
    EXPECT_FALSE(grant());
    EXPECT_FALSE(h.hub()->config()->host);

    struct Case {
        table::RestoreFromHostArgs args;
        const char* text;
    };
    table::RestoreFromHostArgs words_only;
    words_only.words = velkaron_crypto::bip39::SecretText(std::string(words));
    table::RestoreFromHostArgs no_key = words_only;
    no_key.at = h.address();
    table::RestoreFromHostArgs no_at = words_only;
    // Parentheses make 32 bytes of value 1; braces would make two bytes, 32 and 1. The value does
    // not matter, as the request is refused for its missing address.
    no_at.key = Bytes(32, 1);
    // The cases fix the order words, at, key: words_only lacks both at and key and is asked for
    // at, while no_key has the first two and is asked for key.
    const std::vector<Case> cases = {{table::RestoreFromHostArgs{}, "missing argument words"},
                                     {words_only, "missing argument at"},
                                     {no_at, "missing argument at"},
                                     {no_key, "missing argument key"}};
    for (const auto& c : cases) {
        // This device already has an owner, which is itself a ground to refuse a restore, as
        // TwoRestoresAtOnce shows. Getting the missing-argument text instead shows that the
        // arguments are checked first.
        auto r = h.ask<table::RestoreFromHostReply>(c.args, "restore-from-host");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.text);
    }
}

// A device of no one has no sheet and cannot host.
TEST(HostFresh, BelongsToNoOne) {
    // Built by hand and not with the fixture, because the fixture gives its device an identity.
    HostDevice n("host-n");
    n.start("New");
    auto sheet = n.ask<table::RecoverySheetReply>(table::RecoverySheetArgs{}, "recovery-sheet");
    ASSERT_FALSE(sheet);
    EXPECT_EQ(sheet.error().text, "this device does not belong to anyone");
    table::HostArgs args;
    args.addresses = std::vector<std::string>{n.address()};
    auto hosted = n.ask<table::HostReply>(args, "host");
    ASSERT_FALSE(hosted);
    EXPECT_EQ(hosted.error().text, "the account space is not here yet; try again shortly");
    auto status = n.ask<table::StatusReply>(table::StatusArgs{}, "status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->hosts);
}

// A grant in the older form, a host node this device signed for itself,
// moves into the device node.
TEST_F(HostControl, MigrateOwnGrant) {
    // Set up before the pass is started, so that the line the migration logs cannot come before
    // the capture.
    velkarond_test::LogCapture log({"velkarond::host"}, spdlog::level::info, 64);
    auto hub = h.hub();
    velkaron_space::grant::Grant old{.field5 = {}, .field6 = {}, .quota = {}, .services = {3, 6, 4, 5},
                                     .endpoints = {*velkaron_space::grant::Endpoint::parse(h.address())},
                                     .key = hub->keys->link->public_key(), .host_id = {}, .hosted_id = {},
                                     .signer = {}};
    velkarond::core::Id account_id{};
    {
        auto core = hub->core();
        // Host and hosted are the same identity, which makes this a grant of the device to itself.
        // Both ids are filled in before sign is called below.
        old.host_id = old.hosted_id = core->identity->log.id();
        account_id = *core->account_id();
    }
    // A device that signed such a grant hosts: the outside pass leaves it
    // be, once a pass begun before has ended.
    hub->config()->host = true;
    // The host flag is set before this wait, so an outside pass that begins after it already finds
    // a hosting device.
    ASSERT_TRUE(h.block_on(hub->environment.outside_pass.acquire()));
    ASSERT_TRUE(hub->write_and_push(account_id, {account::create_host(old.sign(*hub->keys->signing))}));
    hub->housekeeping();
    // The move is complete when the old host node is gone and the device node carries the grant.
    // Testing one half alone could accept a grant that was dropped, or one that is held twice.
    ASSERT_TRUE(within(20s, [&] {
        auto core = hub->core();
        const auto& state = core->account()->space->state();
        const auto devices = account::devices(state);
        const auto me = std::ranges::find(devices, hub->keys->signing->public_key(), &account::DeviceRecord::key);
        return account::hosts(state).empty() && me != devices.end() && me->own_host && me->own_host_second &&
               account::is_restore_point(state, me->key);
    }));
    const auto g = grant();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->services, (std::vector<std::uint64_t>{3, 6, 4, 5}));
    EXPECT_EQ(texts(*g), std::vector<std::string>{h.address()});
    EXPECT_TRUE(within(5s, [&] { return !log.containing("this device's grant to itself is now what its device node says").empty(); }));
}

// Refresh writes the mailbox field of a grant that lacks the mailbox
// service, and leaves one that has it alone.
TEST_F(HostControl, RefreshMailbox) {
    auto hub = h.hub();
    (void)host({h.address()});
    velkarond::core::Id account_id{};
    std::vector<velkarond::core::SpaceOp> ops;
    {
        auto core = hub->core();
        account_id = *core->account_id();
        const std::vector<velkaron_encoding::value::Record> records{
            velkaron_space::grant::Endpoint::parse(h.address())->record()};
        ops = account::own_host_ops(core->account()->space->state(), hub->keys->signing->public_key(), true, false,
                                    records, true);
    }
    // Steps to write mean that the grant asked for here differs from the one host just made, so
    // the refresh has something to put right.
    ASSERT_FALSE(ops.empty());
    // A pass of the host request may already be refreshing it.
    ASSERT_TRUE(hub->write_and_push(account_id, std::move(ops)));
    hub->housekeeping();
    ASSERT_TRUE(within(20s, [&] { return grant() && grant()->services == std::vector<std::uint64_t>{3, 6, 4, 5}; }));
    // With the service, a pass writes nothing.
    settle();
    // Counted after one full pass and compared after a second, so a pass that rewrote an unchanged
    // grant would show as a higher count.
    const std::size_t before = account_entries();
    settle();
    EXPECT_EQ(account_entries(), before);
}

}  // namespace

namespace {

// A loopback port held on both carriers for as long as the value lives.
class TakenPort {
  public:
    // Binding with port 0 lets the kernel pick a free UDP port; getsockname writes it into the
    // address, and the TCP socket then binds that same port. A failed bind aborts, since gtest's
    // fatal assertions cannot be used in a constructor.
    TakenPort() {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        // Must hold the buffer's size before the call, because getsockname reads it as the room it
        // may fill.
        socklen_t len = sizeof a;
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
        // The address keeps the port in network order for the TCP bind below, while this copy is
        // in host order for building text.
        port = ntohs(a.sin_port);
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        ::listen(tcp_, 1);
    }
    ~TakenPort() {
        ::close(udp_);
        ::close(tcp_);
    }
    // A copy would close the same two descriptors a second time.
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::uint16_t port = 0;

  private:
    int udp_ = -1;
    int tcp_ = -1;
};

// With its port taken H listens on another; the grant's endpoint at this
// device follows it, the one at another device's address stays and is
// shown as left behind, and the account is written once for it.
TEST(HostPort, FollowsTheMovedPort) {
    // Declared before the device, so it is destroyed after it and the port stays taken for the
    // hub's whole life.
    TakenPort taken;
    HostDevice h("host-h");
    (void)h.make_identity("Desk");
    h.start("Desk", [&](velkarond::config::Config& c) { c.listen = "127.0.0.1:" + std::to_string(taken.port); });
    ASSERT_NE(h.port(), taken.port);
    ASSERT_EQ(h.hub()->config()->this_run.moved_from, std::optional<std::uint16_t>(taken.port));
    auto hub = h.hub();
    const auto settle = [&] {
        auto pass = [hub]() -> asio::awaitable<void> { co_await velkarond::daemon::housekeeping_pass(hub); };
        h.block_on(pass());
    };
    const auto entries = [&] {
        auto core = hub->core();
        return core->account()->space->graph().sequence().size();
    };
    // The hosting task writes once whether this device is always on; wait
    // for that so the count below is the grant's alone.
    ASSERT_TRUE(within(20s, [&] {
        const bool helps = hub->sessions && hub->sessions->conditions.helps();
        auto core = hub->core();
        const auto devices = velkaron_space::account::devices(core->account()->space->state());
        const auto me = std::ranges::find(devices, hub->keys->signing->public_key(),
                                          &velkaron_space::account::DeviceRecord::key);
        return me != devices.end() && me->always_on == helps;
    }));
    settle();
    const std::size_t before = entries();
    const std::string old_here = "127.0.0.1:" + std::to_string(taken.port);
    // Same old port but another device's address: what decides whether an endpoint follows is the
    // address, not the port alone.
    const std::string old_there = "203.0.113.5:" + std::to_string(taken.port);
    table::HostArgs args;
    args.addresses = std::vector<std::string>{old_here, old_there};
    auto hosted = h.ask<table::HostReply>(args, "host");
    ASSERT_TRUE(hosted) << hosted.error();
    ASSERT_FALSE(hosted->warnings.empty());
    EXPECT_EQ(hosted->warnings[0], "this device listens on port " + std::to_string(h.port()) + ", so " + old_here +
                                       " will not reach it.");
    const std::vector<std::string> followed{h.address(), old_there};
    ASSERT_TRUE(within(20s, [&] {
        auto g = velkarond::host::own_grant(*hub);
        return g && texts(*g) == followed;
    }));
    settle();
    // One entry for the host request and one for the endpoint that followed the port. The settle
    // before it gives a further pass the chance to write again, which would make it three.
    EXPECT_EQ(entries(), before + 2);
    auto status = h.ask<table::StatusReply>(table::StatusArgs{}, "status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->left_behind, std::vector<std::string>{old_there});
    EXPECT_EQ(status->moved_from, std::optional<std::uint16_t>(taken.port));
}

}  // namespace

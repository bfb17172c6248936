// The announcer and the browser for real, between network namespaces made
// for the test (skipped where namespaces cannot be made).
#include <gtest/gtest.h>

#include <set>

#include "contact/discovery_services.hpp"
#include "filled_secret.hpp"
#include "netns.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_contact;
using namespace std::chrono_literals;
namespace runtime = velkaron_platform::runtime;
namespace timer = velkaron_platform::timer;
namespace udp = velkaron_platform::udp;
using netns_test::Inside;
using netns_test::Namespaces;

// The interface is named by its own IPv4 address, so this must be one that exists in the namespace
// where the config is used.
mdns::MdnsConfig config_on(const char* interface, std::uint16_t port) {
    mdns::MdnsConfig c;
    c.interface = asio::ip::make_address_v4(interface);
    c.port = port;
    return c;
}

// The next instance from another sender than `self`, within the limit.
std::optional<mdns::Found> next_from_other(runtime::Handle h, mdns::Browser& b,
                                           const asio::ip::address& self, mdns::Duration limit) {
    // The limit covers the whole loop, not each receive, so a stream of the side's own
    // announcements cannot stretch the wait. A timeout and a browser that gives nothing more both
    // end as an empty result.
    return h.block_on([&]() -> asio::awaitable<std::optional<mdns::Found>> {
        auto r = co_await timer::timeout(limit, [&]() -> asio::awaitable<std::optional<mdns::Found>> {
            for (;;) {
                auto f = co_await b.recv();
                if (!f || f->sender != self) co_return f;
            }
        }());
        co_return r ? *r : std::nullopt;
    }());
}

// One side: a runtime whose threads live in the namespace, announcing both
// services and browsing the device service.
struct Side {
    // Declared first so that it is destroyed last: the announcers and the browser below were made
    // with its handle.
    std::unique_ptr<runtime::Runtime> rt;
    std::optional<mdns::Advertiser> device, pairing;
    std::optional<mdns::Browser> browser;
    asio::ip::address address;
};

constexpr std::uint16_t mdns_port = 5353;
constexpr std::uint16_t link_port = 4100;

TEST(ContactMdnsNamespaces, EachSideFindsTheOtherOnOneBridge) {
    Namespaces ns;
    const auto names = ns.bridged(2);
    // An empty list means that setting up the namespaces or the bridge failed, which skips the
    // test instead of failing it.
    if (names.size() != 2) GTEST_SKIP() << "network namespaces cannot be made here";
    const char* addrs[] = {"10.77.0.1", "10.77.0.2"};
    // Both sides share the first two secrets, as devices that know each other would; the third is
    // used by neither and serves to show that a wrong key does not match.
    const auto discovery = secret_of(1), presence = secret_of(2), stranger = secret_of(3);
    // Declared after `ns`, so the runtimes and their sockets go before the namespaces are deleted.
    std::array<Side, 2> sides;
    for (int i = 0; i < 2; ++i) {
        // Must come before the runtime: a new thread starts in the namespace of the thread that
        // makes it, and stays there when this one returns home at the end of the round.
        Inside in(names[i]);
        ASSERT_TRUE(in.ok());
        auto& s = sides[i];
        s.rt = std::make_unique<runtime::Runtime>(2);
        s.address = asio::ip::make_address(addrs[i]);
        const auto config = config_on(addrs[i], mdns_port);
        auto d = discovery::advertise_tags(s.rt->handle(), config, discovery.bytes(),
                                           presence.bytes(), link_port + i, 1s);
        ASSERT_TRUE(d) << d.error().message();
        s.device.emplace(std::move(*d));
        // Number and port differ by side, so a result tells whose announcement it was: side 0 has
        // 7 and 4100, side 1 has 8 and 4101.
        auto p = discovery::advertise_pairing(s.rt->handle(), config, 7 + i, link_port + i, 1s);
        ASSERT_TRUE(p) << p.error().message();
        s.pairing.emplace(std::move(*p));
        auto b = discovery::browse_devices(s.rt->handle(), config, 500ms);
        ASSERT_TRUE(b) << b.error().message();
        s.browser.emplace(std::move(*b));
    }
    // Derived from the same secrets that were given to the announcers, so their tags can be
    // checked here without asking them.
    const auto dkey = discovery::discovery_key(discovery.bytes());
    const auto pkey = discovery::presence_key(presence.bytes());
    const auto other_key = discovery::discovery_key(stranger.bytes());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto& me = sides[i];
        const auto& them = sides[1 - i];
        const auto found = next_from_other(me.rt->handle(), *me.browser, me.address, 10s);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->address, asio::ip::udp::endpoint(them.address, link_port + (1 - i)));
        ASSERT_EQ(found->txt.size(), 2u);
        // The first string answers to the discovery key and the second to the presence key. Each
        // is also tried with a key that must not fit, so a check that accepts everything would
        // fail here.
        EXPECT_TRUE(discovery::check_device_txt(dkey.bytes(), found->txt[0]));
        EXPECT_FALSE(discovery::check_device_txt(other_key.bytes(), found->txt[0]));
        EXPECT_TRUE(discovery::check_tag_txt("c=", pkey.bytes(), found->txt[1]));
        EXPECT_FALSE(discovery::check_tag_txt("c=", dkey.bytes(), found->txt[1]));

        // A second announcement of the same device shares no label and no tag.
        std::optional<mdns::Found> later;
        // The browser may report an instance again, so results are skipped until one has a new
        // label. The tries are bounded, and each has its own time limit.
        for (int tries = 0; tries < 20 && !later; ++tries) {
            auto f = next_from_other(me.rt->handle(), *me.browser, me.address, 5s);
            ASSERT_TRUE(f);
            if (f->instance != found->instance) later = f;
        }
        ASSERT_TRUE(later);
        EXPECT_NE(later->txt[0], found->txt[0]);
        EXPECT_NE(later->txt[1], found->txt[1]);
        // Compares the 16 characters after the two-character prefix by themselves. The whole
        // strings could differ through their later part alone, with this part repeated.
        EXPECT_NE(later->txt[0].substr(2, 16), found->txt[0].substr(2, 16));

        // Asks for the other side's number: side 0 looks for 8 and must get port 4101, although
        // its own announcement of 7 is on the same bridge.
        const auto pairing = me.rt->handle().block_on(discovery::find_pairing(
            me.rt->handle(), config_on(i == 0 ? addrs[0] : addrs[1], mdns_port), 7 + (1 - i)));
        ASSERT_TRUE(pairing);
        EXPECT_EQ(*pairing, asio::ip::udp::endpoint(them.address, link_port + (1 - i)));
    }
    // Without settings there is nothing to search.
    EXPECT_FALSE(sides[0].rt->handle().block_on(
        discovery::find_pairing(sides[0].rt->handle(), std::nullopt, 7)));
}

TEST(ContactMdnsNamespaces, AFloodOfQueriesGetsOneAnnouncementASecond) {
    Namespaces ns;
    const auto name = ns.make("q");
    if (name.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    // Kept for the whole test, since this thread opens sockets too. Being declared after `ns`, it
    // brings the thread home before the namespace is deleted.
    Inside in(name);
    ASSERT_TRUE(in.ok());
    runtime::Runtime rt(2);
    auto h = rt.handle();
    const auto config = config_on("127.0.0.1", mdns_port);
    // The listener first, so that it hears the first announcement too.
    auto listener = mdns::open_socket(h, config);
    ASSERT_TRUE(listener);
    auto adv = discovery::advertise_pairing(h, config, 5, link_port, 30s);
    ASSERT_TRUE(adv);
    // Port 0 lets the system pick a free one, so the flood does not come from the mDNS port.
    auto sender = udp::Socket::bind(h.executor(), udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(sender);
    // Sends the group traffic out by loopback, where the listener is. The call returns an error
    // code, so false means success.
    ASSERT_FALSE(udp::set_multicast_interface_v4(**sender, asio::ip::make_address_v4("127.0.0.1")));

    const auto start = timer::Clock::now();
    const auto times = h.block_on([&]() -> asio::awaitable<std::vector<timer::Clock::time_point>> {
        std::vector<timer::Clock::time_point> seen;
        const auto query = mdns::build_query(discovery::pairing_service);
        const udp::Endpoint group(config.group, config.port);
        // Runs beside the receive loop, so answers are timed while queries still arrive. It holds
        // references to `query` and `group`, so it must be joined before this coroutine returns.
        auto flood = h.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                (void)co_await (*sender)->send_to(query, group);
                if (i % 100 == 99) co_await timer::sleep(120ms);  // 1,000 in about 1.2 s
            }
        });
        udp::RecvBatch batch(16, mdns::max_datagram);
        const auto until = start + 2500ms;
        for (;;) {
            // Worked out anew in each round, so the loop ends 2.5 s after the start however many
            // batches arrive.
            const auto left = until - timer::Clock::now();
            if (left <= timer::Clock::duration::zero()) break;
            auto n = co_await timer::timeout(left, (*listener)->receive_batch(batch));
            // Stops on a timeout as well as on a failed receive.
            if (!n || !*n) break;
            for (std::size_t i = 0; i < **n; ++i) {
                auto m = mdns::parse_message(batch.data(i));
                // The listener is in the same group and hears the queries too, so responses alone
                // are counted.
                if (m && m->response) seen.push_back(timer::Clock::now());
            }
        }
        (void)co_await flood.join();
        co_return seen;
    }());
    ASSERT_FALSE(times.empty());  // the first announcement
    EXPECT_LE(times.size(), 3u);   // at most one in each second of 2.5
    // Times are taken where they are heard, so a late receive of one
    // announcement shortens the gap seen; an answer to each query of the
    // flood would come milliseconds apart, not half a second.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 500ms) << i;
    }
}

}  // namespace

namespace {

// No interface named and no default route, as on two computers joined by a
// cable: the announcer in `a` multicasts on each of its two links, and a
// browser beyond either finds it.
TEST(ContactMdnsNamespaces, WithoutADefaultRouteEachInterfaceCarriesTheAnnouncement) {
    Namespaces ns;
    const std::string a = ns.make("mia"), b = ns.make("mib"), c = ns.make("mic");
    if (a.empty() || b.empty() || c.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    // Joins `a` to another namespace by a veth pair, with one /24 address on each end. The steps
    // depend on each other, and the chain stops at the first that fails. Adding addresses gives
    // routes to those two subnets and no default route.
    const auto link = [&](const std::string& there, const char* here_if, const char* here_ip, const char* there_ip) {
        return netns_test::sh("ip -n " + a + " link add " + here_if + " type veth peer name w0 netns " + there) &&
               netns_test::sh("ip -n " + a + " addr add " + here_ip + "/24 dev " + here_if) &&
               netns_test::sh("ip -n " + a + " link set " + here_if + " up") &&
               netns_test::sh("ip -n " + there + " addr add " + there_ip + "/24 dev w0") &&
               netns_test::sh("ip -n " + there + " link set w0 up");
    };
    // The far end is called w0 in both, which is possible because `b` and `c` are separate
    // namespaces. Each link has its own subnet, so an address shows which link it belongs to.
    ASSERT_TRUE(link(b, "w1", "10.78.1.1", "10.78.1.2"));
    ASSERT_TRUE(link(c, "w2", "10.78.2.1", "10.78.2.2"));

    mdns::MdnsConfig any;  // every interface
    any.port = mdns_port;
    // Outlives the block below, and is declared before `pairing` so that the announcer is
    // destroyed first.
    std::unique_ptr<runtime::Runtime> announcing;
    std::optional<mdns::Advertiser> pairing;
    {
        Inside in(a);
        ASSERT_TRUE(in.ok());
        announcing = std::make_unique<runtime::Runtime>(2);
        auto p = discovery::advertise_pairing(announcing->handle(), any, 9, link_port, 1s);
        ASSERT_TRUE(p) << p.error().message();
        pairing.emplace(std::move(*p));
    }
    for (const auto& [there, seen_at] : {std::pair{b, "10.78.1.1"}, std::pair{c, "10.78.2.1"}}) {
        SCOPED_TRACE(there);
        std::unique_ptr<runtime::Runtime> browsing;
        {
            // Needed only while the runtime starts; its threads remain in this namespace after the
            // block, and the search below runs through them.
            Inside in(there);
            ASSERT_TRUE(in.ok());
            browsing = std::make_unique<runtime::Runtime>(2);
        }
        const auto found = browsing->handle().block_on(discovery::find_pairing(browsing->handle(), any, 9));
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, asio::ip::udp::endpoint(asio::ip::make_address(seen_at), link_port));
    }
}

}  // namespace

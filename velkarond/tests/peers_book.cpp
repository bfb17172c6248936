// The peer book's lists (latest first, at most 6, no repeats), a device
// seen at a new IP, peers.json written and read (both members required),
// saves only after changes, and the route-chosen local address.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/netlink_namespace.hpp"
#include "velkarond/peers/book.hpp"
#include "velkarond/peers/local_ips.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::SocketAddr;
using velkarond::daemon::Book;
using velkarond::daemon::Key32;
using velkarond::daemon::PeerBook;
using Texts = std::vector<std::string>;

// The addresses share one IP and differ in port alone, so the port tells the entries of an
// expected list apart.
SocketAddr port_at(std::uint16_t port) { return SocketAddr::v4(198, 51, 100, 1, port); }

// Sets the first byte and leaves the other 31 zero, so the id in hex is ab and 62 zeros. The book
// files its lists under this text, not under the raw key.
const Key32 desk{0xab};
const std::string desk_id = "ab" + std::string(62, '0');

TEST(PeersBookLists, LatestFirstAtMostSixWithoutRepeats) {
    PeerBook book;
    EXPECT_TRUE(book.add(desk, port_at(1)));
    EXPECT_FALSE(book.add(desk, port_at(1)));  // already first
    // Six more adds after port 1 make seven entries for six places, so port 1 falls off the end.
    for (std::uint16_t p = 2; p <= 7; ++p) EXPECT_TRUE(book.add(desk, port_at(p)));
    // The seventh pushed the oldest out.
    EXPECT_EQ(book.addrs.at(desk_id), (Texts{"198.51.100.1:7", "198.51.100.1:6", "198.51.100.1:5", "198.51.100.1:4",
                                             "198.51.100.1:3", "198.51.100.1:2"}));
    // A third one moves to the front.
    EXPECT_TRUE(book.add(desk, port_at(5)));
    // Port 5 stood third in 7, 6, 5, 4, 3, 2. It is taken out and put in front, so the others keep
    // their order and nothing is dropped.
    EXPECT_EQ(book.addrs.at(desk_id), (Texts{"198.51.100.1:5", "198.51.100.1:7", "198.51.100.1:6", "198.51.100.1:4",
                                             "198.51.100.1:3", "198.51.100.1:2"}));

    Key32 laptop{0xcd};
    EXPECT_TRUE(book.add(laptop, port_at(4)));
    // The lookup by address finds a device wherever the address stands in its list: port 4 is
    // fourth for the desk and first for the laptop.
    EXPECT_EQ(book.at(port_at(4)), (Texts{desk_id, "cd" + std::string(62, '0')}));
    EXPECT_EQ(book.at(port_at(9)), Texts{});
}

TEST(PeersBookLists, MovedKeepsThePortOfTheFirstAddress) {
    PeerBook book;
    const auto ip = asio::ip::make_address("198.51.100.7");
    EXPECT_FALSE(book.moved(desk, ip));  // nothing known
    book.addrs[desk_id] = {"not an address", "203.0.113.5:1"};
    // The second entry would parse, but the port is taken from the first entry alone, so the book
    // stays as it is.
    EXPECT_FALSE(book.moved(desk, ip));  // the first does not parse
    book.addrs[desk_id] = {"[2001:db8::1]:7171"};
    // Port 7171 is carried over from the first entry to the new IP. The old address stays, one
    // place further back.
    EXPECT_TRUE(book.moved(desk, ip));
    EXPECT_EQ(book.addrs.at(desk_id), (Texts{"198.51.100.7:7171", "[2001:db8::1]:7171"}));
    EXPECT_FALSE(book.moved(desk, ip));
    // The port also passes from an IPv4 entry to an IPv6 one, which is written in brackets.
    EXPECT_TRUE(book.moved(desk, asio::ip::make_address("2001:db8::2")));
    EXPECT_EQ(book.addrs.at(desk_id).front(), "[2001:db8::2]:7171");
}

TEST(PeersBookFile, WrittenIndentedAndReadOnlyWhole) {
    PeerBook book;
    book.addrs[desk_id] = {"198.51.100.7:7171", "[2001:db8::1]:7171"};
    book.manual["peer.example:7171"] = desk_id;
    const std::string text = velkarond::daemon::encode_book(book);
    // The whole text is compared, so indentation, the order of the two members and the lack of a
    // final newline are all part of the format.
    EXPECT_EQ(text, "{\n  \"addrs\": {\n    \"" + desk_id +
                        "\": [\n      \"198.51.100.7:7171\",\n      \"[2001:db8::1]:7171\"\n    ]\n  },\n"
                        "  \"manual\": {\n    \"peer.example:7171\": \"" +
                        desk_id + "\"\n  }\n}");
    EXPECT_EQ(velkarond::daemon::parse_book(text), book);
    // A member the book does not know is passed over, as long as both required ones are there.
    EXPECT_EQ(velkarond::daemon::parse_book(R"({"addrs": {}, "manual": {}, "other": 1})"), PeerBook{});

    // One wrong part refuses the whole text: a missing member, an object or list of the wrong
    // kind, an element that is not a string, a top level that is no object, or text that is cut
    // off or empty.
    for (const char* refused : {R"({"addrs": {}})", R"({"manual": {}})", R"({"addrs": [], "manual": {}})",
                                R"({"addrs": {"a": "x"}, "manual": {}})", R"({"addrs": {"a": [1]}, "manual": {}})",
                                R"({"addrs": {}, "manual": {"a": 1}})", "[]", "{", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(velkarond::daemon::parse_book(refused));
    }

    TempDir dir;
    // A file that is not there and a file that is refused both load as an empty book, so the
    // caller gets no error from either. The second file has a usable address but lacks "manual",
    // and none of it is kept.
    EXPECT_EQ(velkarond::daemon::load_book(dir / "peers.json"), PeerBook{});
    write_file(dir / "peers.json", R"({"addrs": {"a": ["1.2.3.4:5"]}})");
    EXPECT_EQ(velkarond::daemon::load_book(dir / "peers.json"), PeerBook{});
    write_file(dir / "peers.json", text);
    EXPECT_EQ(velkarond::daemon::load_book(dir / "peers.json"), book);
}

TEST(PeersBookFile, SavedAfterChangesOnly) {
    TempDir dir;
    const fs::path file = dir / "peers.json";
    Book book(file);
    book.learn_addr(desk, port_at(1));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(velkarond::daemon::load_book(file).addrs.at(desk_id), Texts{"198.51.100.1:1"});

    // The same address again changes nothing, so nothing is written.
    fs::remove(file);
    // With the file removed beforehand, its absence afterwards proves that no write took place.
    book.learn_addr(desk, port_at(1));
    EXPECT_FALSE(fs::exists(file));

    // The entry goes in through the lock, which saves nothing by itself; the next learn_addr
    // writes it along with port 2. Reading skips it as an address, yet the file keeps it in its
    // place.
    book.lock()->addrs[desk_id].push_back("garbage");
    book.learn_addr(desk, port_at(2));
    EXPECT_EQ(book.known_addrs(desk), (std::vector<SocketAddr>{port_at(2), port_at(1)}));
    EXPECT_EQ(book.known_addrs(Key32{}), std::vector<SocketAddr>{});
    EXPECT_EQ(Book::load(file).lock()->addrs.at(desk_id), (Texts{"198.51.100.1:2", "198.51.100.1:1", "garbage"}));

    // A save that cannot be written keeps the book in memory.
    Book lost(dir / "missing" / "peers.json");
    lost.learn_addr(desk, port_at(3));
    EXPECT_EQ(lost.known_addrs(desk), std::vector<SocketAddr>{port_at(3)});
}

// Whether this host has a route outward, as local_ips looks for one.
bool routes_outward() {
    // For a reachable target the command prints the source address after "src"; without a route
    // that word is missing. The lookup sends nothing to the target.
    return run_command("ip -4 route get 192.0.2.1").find(" src ") != std::string::npos;
}

TEST(PeersLocalIps, AtMostOneAndLoopbackAlwaysLocal) {
    const auto ips = velkarond::daemon::local_ips();
    // Without a route the list may hold one address for each of several interfaces, so the limit
    // of one is checked only where a route exists.
    if (routes_outward()) EXPECT_LE(ips.size(), 1u);
    for (const auto& ip : ips) EXPECT_TRUE(velkarond::daemon::is_local_ip(ip));
    EXPECT_TRUE(velkarond::daemon::is_local_ip(asio::ip::make_address("127.0.0.1")));
    EXPECT_TRUE(velkarond::daemon::is_local_ip(asio::ip::make_address("127.9.8.7")));
    EXPECT_TRUE(velkarond::daemon::is_local_ip(asio::ip::make_address("::1")));
    EXPECT_FALSE(velkarond::daemon::is_local_ip(asio::ip::make_address("192.0.2.1")));
}

// With no default route, the addresses of the up interfaces but loopback;
// with one, the address toward it alone.
TEST(PeersLocalIps, WithoutADefaultRouteTheUpInterfacesAddresses) {
    // Findings travel back as text: an empty string means that all checks held, and each failed
    // one adds its phrase. A setup step that fails returns at once with the command's output.
    const auto result = in_namespace([]() -> std::string {
        const std::string made = run_command(
            "(ip link set lo up && ip link add x0 type veth peer name x1 && ip link add x2 type veth peer name x3 && "
            "ip addr add 10.79.0.1/24 dev x0 && ip addr add 10.79.1.1/24 dev x1 && ip addr add 10.79.2.1/24 dev x2 && "
            "ip link set x0 up && ip link set x1 up) && echo ok");
        if (!made.ends_with("ok\n")) return "setup: " + made;
        std::ostringstream errors;
        const auto texts = [] {
            std::set<std::string> out;
            for (const auto& ip : velkarond::daemon::local_ips()) out.insert(ip.to_string());
            return out;
        };
        if (texts() != std::set<std::string>{"10.79.0.1", "10.79.1.1"}) errors << "without a route; ";
        if (!velkarond::daemon::is_local_ip(asio::ip::make_address("10.79.1.1"))) errors << "10.79.1.1 not local; ";
        if (velkarond::daemon::is_local_ip(asio::ip::make_address("10.79.2.1"))) errors << "a down one local; ";
        const std::string routed = run_command("ip route add default via 10.79.0.2 && echo ok");
        if (!routed.ends_with("ok\n")) return "route: " + routed;
        if (texts() != std::set<std::string>{"10.79.0.1"}) errors << "with a route; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

TEST(PeersOutside, PublicAddressesOnly) {
    struct Case {
        const char* ip;
        bool outside;
    };
    for (const Case c : std::vector<Case>{{"1.1.1.1", true},       {"8.8.4.4", true},         {"10.1.2.3", false},
                                          {"172.16.0.1", false},   {"172.32.0.1", true},      {"192.168.1.1", false},
                                          {"100.64.0.1", false},   {"169.254.1.1", false},    {"127.0.0.1", false},
                                          {"0.1.2.3", false},      {"203.0.113.5", true},    {"224.0.0.251", false},
                                          {"255.255.255.255", false}, {"2606:4700::1", true}, {"2001:db8::1", false},
                                          {"fe80::1", false},      {"fd00::1", false},        {"::1", false},
                                          {"::ffff:1.1.1.1", true}, {"::ffff:10.0.0.1", false}}) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(velkarond::outside::is_outside(asio::ip::make_address(c.ip)), c.outside);
    }
}

}  // namespace

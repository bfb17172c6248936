// link.json: what the reader takes and refuses, what the writer writes, and
// counters that survive a restart, so that an own device's initiation heard
// before it cannot be played again afterwards.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "link/tests/endpoint_fixture.hpp"
#include "velkarond/hub/link_state.hpp"

namespace {

using velkarond::daemon::encode_link_state;
using velkarond::daemon::Key32;
using velkarond::daemon::LinkState;
using velkarond::daemon::OwnLink;
using velkarond::daemon::parse_link_state;

// Filling all 32 bytes alike makes the hex form one digit pair repeated 64 digits long, so
// expected texts are easy to build.
Key32 fill_key(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

std::string hex(const Key32& k) { return velkaron_encoding::text::hex(k); }

TEST(LinkStateFile, WritesTheCompactForm) {
    // The form has no spaces and no final newline, which the size of 34 also pins down.
    EXPECT_EQ(encode_link_state({12, {}}), R"({"last_counter":12,"confirmed":{}})");
    EXPECT_EQ(encode_link_state({12, {}}).size(), 34u);
    // The confirmed counters sit in a map ordered by key, so 01… is written before ab… and the
    // text is the same for the same state.
    const LinkState two{7, {{fill_key(1), 5}, {fill_key(0xab), 9}}};
    EXPECT_EQ(encode_link_state(two), R"({"last_counter":7,"confirmed":{")" + hex(fill_key(1)) +
                                          R"(":5,")" + hex(fill_key(0xab)) + R"(":9}})");
    EXPECT_EQ(parse_link_state(encode_link_state(two)), two);
}

TEST(LinkStateFile, ReadsWhatTheTableAllows) {
    std::string upper = hex(fill_key(0xab));
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string good = hex(fill_key(2));
    struct Case {
        std::string text;
        LinkState want;
    };
    // Order, spacing and unknown names do not matter, not even a nested last_counter of -1. A name
    // must be exactly 64 hex digits: the skipped ones have 62 digits, 65 digits, and 64 characters
    // ending in g. Upper and lower case name the same key.
    const std::vector<Case> cases = {
        {R"({"confirmed":{},"last_counter":3})", {3, {}}},
        {R"( { "last_counter" : 3 , "confirmed" : { } } )", {3, {}}},
        {R"({"last_counter":3,"confirmed":{"X":1},"other":[1,{"last_counter":-1}]})", {3, {}}},
        {R"({"last_counter":18446744073709551615,"confirmed":{}})",
         {std::numeric_limits<std::uint64_t>::max(), {}}},
        {R"({"last_counter":1,"confirmed":{")" + upper + R"(":4}})", {1, {{fill_key(0xab), 4}}}},
        // Names that are not 32 bytes of hex are skipped alone.
        {R"({"last_counter":1,"confirmed":{")" + good.substr(2) + R"(":1,")" + good + R"(0":2,")" +
             good.substr(1) + "g" + R"(":3,")" + good + R"(":4}})",
         {1, {{fill_key(2), 4}}}},
        // Two names of one fill_key: the later counts.
        {R"({"last_counter":1,"confirmed":{")" + upper + R"(":4,")" + hex(fill_key(0xab)) + R"(":2}})",
         {1, {{fill_key(0xab), 2}}}},
        {R"({"last_counter":1,"confirmed":{")" + good + R"(":4,")" + good + R"(":6}})",
         {1, {{fill_key(2), 6}}}},
    };
    for (const auto& c : cases) {
        auto got = parse_link_state(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // The next save writes lower case.
    EXPECT_NE(encode_link_state(*parse_link_state(cases[4].text)).find(hex(fill_key(0xab))),
              std::string::npos);
}

// A refusal gives no state at all rather than the part that could be read. Unlike a repeated
// device name, a repeated last_counter or confirmed at the top level refuses the file.
TEST(LinkStateFile, RefusesTheWholeFile) {
    const std::string k = hex(fill_key(3));
    // Counters must be written as plain whole numbers from 0 to 2^64 - 1: 5.0 is refused although
    // its value is whole, and 18446744073709551616 is one too many. Values are checked even under
    // names that would be skipped, as "x":-1 shows.
    for (const std::string& text : std::vector<std::string>{
             "",
             "5",
             "[]",
             R"({"last_counter":1})",
             R"({"confirmed":{}})",
             R"({"last_counter":-1,"confirmed":{}})",
             R"({"last_counter":1.5,"confirmed":{}})",
             R"({"last_counter":5.0,"confirmed":{}})",
             R"({"last_counter":18446744073709551616,"confirmed":{}})",
             R"({"last_counter":"1","confirmed":{}})",
             R"({"last_counter":1,"confirmed":[]})",
             R"({"last_counter":1,"confirmed":{},"last_counter":2})",
             R"({"last_counter":1,"confirmed":{},"confirmed":{}})",
             R"({"last_counter":1,"confirmed":{"x":-1}})",
             R"({"last_counter":1,"confirmed":{")" + k + R"(":0.5}})",
             R"({"last_counter":1,"confirmed":{")" + k + R"(":{}}})",
             R"({"last_counter":1,"confirmed":{}} x)",
             R"({"last_counter":1,"confirmed":{})",
         }) {
        EXPECT_FALSE(parse_link_state(text)) << text;
    }
}

TEST(LinkStateFile, RestoreRaisesTheOwnCounterAndSaturates) {
    velkaron_link::testing::World w(2);
    auto& a = w.node();
    velkarond::daemon::restore(*a.ep, {5, {}}, {});
    // Restoring adds 1,024 to the saved counter, so 5 becomes at least 1,029.
    EXPECT_GE(a.ep->last_counter(), 1029u);
    const auto top = std::numeric_limits<std::uint64_t>::max();
    // Adding 1,024 to top - 10 would wrap round to 1,013, a counter far below the saved one; the
    // result stops at the largest value instead.
    velkarond::daemon::restore(*a.ep, {top - 10, {}}, {});
    EXPECT_EQ(a.ep->last_counter(), top);
}

TEST(LinkStateFile, OwnLinksAreTheDevicesInEffect) {
    using velkaron_identity::log::DeviceKeys;
    using velkaron_identity::log::IdentityLog;
    using velkaron_identity::log::Power;
    const DeviceKeys first = DeviceKeys::generate();
    const DeviceKeys second = DeviceKeys::generate();
    auto created = IdentityLog::create(first);
    ASSERT_TRUE(created);
    // The second device joins by a request that the first one signs into the log, so both are in
    // effect when the links are read.
    ASSERT_TRUE(created->log.add_key(first.signing, second.request(created->log.id(), Power::Device),
                                     &created->identity_key));
    const auto own = velkarond::daemon::own_links(*created->log.state());
    ASSERT_EQ(own.size(), 2u);
    // Keyed by device so that the check does not depend on the order in which own_links lists
    // them.
    std::map<Key32, Key32> by_device;
    for (const auto& o : own) by_device[o.device] = o.link;
    for (const DeviceKeys* d : {&first, &second}) {
        Key32 device;
        const auto pub = d->signing.public_key();
        // A device is named by its signing public key, while its link is the X25519 part of its
        // hybrid key; the two must come from the same device.
        std::copy(pub.begin(), pub.end(), device.begin());
        ASSERT_TRUE(by_device.contains(device));
        EXPECT_EQ(by_device[device], d->hybrid.public_key().x25519());
    }
}

// A UDP socket on loopback that sends hand-made handshake packets.
class RawUdp {
  public:
    // The port stays zero, so the system picks a free one, and answers come back to this socket.
    RawUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawUdp() { ::close(fd_); }
    void send(velkaron_link::ByteView p, const velkaron_link::carrier::SocketAddr& to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The first four bytes of ip are already in network order and are copied as they are; only
        // the port needs converting. This serves IPv4 addresses only.
        std::memcpy(&a.sin_addr.s_addr, to.ip.data(), 4);
        a.sin_port = htons(to.port);
        ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Whether an answer comes within the wait.
    bool answered(std::chrono::milliseconds wait) const {
        // A timeout and a poll error both count as no answer. A datagram that did arrive is read
        // here, so a later call does not see it again.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        std::uint8_t buf[2048];
        return ::recv(fd_, buf, sizeof buf, 0) > 0;
    }

  private:
    int fd_ = -1;
};

velkaron_link::Bytes initiation(const velkaron_link::testing::Node& from,
                                const velkaron_link::testing::Node& to, std::uint64_t counter) {
    Key32 eph;
    // Each call uses a new ephemeral key, so two packets with one counter differ in their bytes. A
    // refusal therefore rests on the sender's counter and not on having seen the same packet.
    velkaron_crypto::random::fill_random(eph);
    const auto& kem = to.keys->public_key().kem();
    auto p = velkaron_link::handshake::initiate(from.ep->inner()->static_keys, to.static_key(), &kem,
                                                std::nullopt, counter, 0x1001, eph, 0x1234);
    EXPECT_TRUE(p);
    return velkaron_link::Bytes(p->packet.begin(), p->packet.end());
}

TEST(LinkStateFile, AnOwnDevicesRecordedInitiationIsRefusedAfterARestart) {
    using namespace std::chrono_literals;
    velkaron_link::testing::World w(2);
    auto& own = w.node();
    auto& contact = w.node();
    auto& here = w.node();
    w.pair(own, here, velkaron_link::carrier::CarrierKind::Udp);
    w.pair(contact, here, velkaron_link::carrier::CarrierKind::Udp);
    // Pairing left this counter with the receiving endpoint; it is the highest value the replay
    // below may use and still be refused.
    const auto heard = here.ep->confirmed_counter(own.static_key());
    ASSERT_TRUE(heard);

    // Saved by device fill_key, found again by the link fill_key.
    const Key32 device = fill_key(0x44);
    const std::vector<OwnLink> links{{device, own.static_key()}};
    // Only the listed own links are gathered, so the contact's counter stays out of the file
    // although that contact was paired as well.
    const LinkState saved = velkarond::daemon::gather(*here.ep, links);
    EXPECT_EQ(saved.confirmed, (std::map<Key32, std::uint64_t>{{device, *heard}}));
    auto file = parse_link_state(encode_link_state(saved));
    ASSERT_TRUE(file);

    // A fresh endpoint answers the recorded counter until the file is restored.
    auto& before = w.node();
    RawUdp raw;
    // The control: an endpoint without the file answers this very counter, so the packet is well
    // made and the later silence comes from the restored state.
    raw.send(initiation(own, before, *heard), before.udp());
    EXPECT_TRUE(raw.answered(10s));

    auto& restarted = w.node();
    // Must come before the first packet, or the endpoint would answer the recorded counter as the
    // one above did.
    velkarond::daemon::restore(*restarted.ep, *file, links);
    EXPECT_EQ(restarted.ep->confirmed_counter(own.static_key()), heard);
    EXPECT_FALSE(restarted.ep->confirmed_counter(contact.static_key()));
    EXPECT_GE(restarted.ep->last_counter(), saved.last_counter + 1024);
    raw.send(initiation(own, restarted, *heard), restarted.udp());
    // Silence costs the full 300 ms, whereas the 10 s waits end as soon as an answer arrives.
    EXPECT_FALSE(raw.answered(300ms));
    // One above the restored counter is enough, so the real device can connect again after the
    // restart.
    raw.send(initiation(own, restarted, *heard + 1), restarted.udp());
    EXPECT_TRUE(raw.answered(10s));
}

}  // namespace

/*
 * Builds mDNS messages in memory and checks the writers and the reader against each other and
 * against hand-made bytes; no socket is opened. Small helpers append headers, names and records to
 * a buffer, with the counts in the header given by the caller. Announcements from the real writer
 * cover the normal path, and hand-made buffers cover what the writer would not produce: odd
 * capitals, duplicates, cut records, pointer chains and false counts.
 */
#include "contact/mdns.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velkaron_contact::mdns;
using Buf = std::vector<std::uint8_t>;

// Stands for the source address of a datagram. The reader falls back on it when a response has no
// A record.
const auto sender = asio::ip::make_address("192.0.2.9");
constexpr std::string_view service = "_velkaron._udp";

// DNS numbers are big-endian, so 0x8400 goes out as 84 then 00.
void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Twelve bytes: id, flags, then the counts of questions, answers, authority and additional
// records. `qd` and `an` must match what the caller appends, since a message with fewer records
// than its header claims is refused. The top bit of the flags marks a response, so 0x8400 is one
// and 0 is a query.
Buf header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    Buf b;
    put16(b, 0);
    put16(b, flags);
    put16(b, qd);
    put16(b, an);
    put16(b, 0);
    put16(b, 0);
    return b;
}

void rr(Buf& b, std::string_view owner, std::uint16_t type, const Buf& data) {
    write_rr(b, owner, type, 1, data);
}

Buf name_bytes(std::string_view n) {
    Buf b;
    write_name(b, n);
    return b;
}

// Priority and weight stay zero in the first four bytes, the port follows in bytes 4 and 5, and
// the host name comes last without compression. Port 4242 is 0x1092, so those bytes are 0x10 and
// 0x92.
Buf srv(std::uint16_t port, std::string_view host) {
    Buf d(6, 0);
    d[4] = static_cast<std::uint8_t>(port >> 8);
    d[5] = static_cast<std::uint8_t>(port);
    write_name(d, host);
    return d;
}

// The address list is left empty on purpose: tests that use this as it is get the sender's address
// back.
ServiceInfo info(std::vector<std::string> txt = {"t=x"}) {
    ServiceInfo i;
    i.service = std::string(service);
    i.instance = "inst";
    i.host = "host";
    i.txt = std::move(txt);
    i.port = 4242;
    return i;
}

TEST(ContactMdnsWriters, NamesRecordsAndAnnouncements) {
    // Empty labels are dropped, both between two dots and after the last one. A zero written for
    // the middle one would end the name early.
    EXPECT_EQ(name_bytes("a..b."), (Buf{1, 'a', 1, 'b', 0}));
    // A label has at most 63 bytes, so the 70 letters are cut, and the sum below is 1 + 63 for
    // them, 1 + 5 for "local" and 1 for the end.
    const auto long_label = name_bytes(std::string(70, 'x') + ".local");
    EXPECT_EQ(long_label[0], 63);
    EXPECT_EQ(long_label.size(), 1 + 63 + 1 + 5 + 1u);

    const auto q = build_query(service);
    // The 12-byte header, the name with ".local" added, and two bytes each for type and class.
    EXPECT_EQ(q.size(), 12 + name_bytes("_velkaron._udp.local").size() + 4);
    EXPECT_TRUE(is_query_for(q, service));
    EXPECT_TRUE(is_query_for(q, "_VELKARON._UDP"));
    EXPECT_FALSE(is_query_for(q, "_velkaron-pair._udp"));

    const auto a = build_announcement(info({"c=7"}));
    const auto m = parse_message(a);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->response);
    EXPECT_EQ(m->records.size(), 3u);
    EXPECT_FALSE(is_query_for(a, service));  // a response is never a query

    // TXT data may not be empty, so no strings at all are written as a single zero length byte.
    const auto empty_txt = parse_message(build_announcement(info({})));
    ASSERT_TRUE(empty_txt);
    EXPECT_EQ(empty_txt->records[2].data_len, 1u);
    EXPECT_EQ(build_announcement(info({}))[empty_txt->records[2].data_offset], 0);

    // One length byte can count to 255, so 300 letters are cut to 255 and the record data is 256
    // bytes.
    const auto long_txt = build_announcement(info({std::string(300, 'z')}));
    const auto lm = parse_message(long_txt);
    ASSERT_TRUE(lm);
    EXPECT_EQ(lm->records[2].data_len, 256u);
    const auto found = parse_response(long_txt, sender, service);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].txt, std::vector<std::string>{std::string(255, 'z')});

    auto with_a = info();
    with_a.addresses = {asio::ip::make_address_v4("10.1.2.3")};
    // An address in the announcement wins over the sender's.
    const auto fa = parse_response(build_announcement(with_a), sender, service);
    ASSERT_EQ(fa.size(), 1u);
    EXPECT_EQ(fa[0].address.address().to_string(), "10.1.2.3");
}

TEST(ContactMdnsReader, ResponsesAsTheCasesSay) {
    // Our own announcement: no A record, so the sender's address with the SRV port.
    const auto own = parse_response(build_announcement(info()), sender, service);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].instance, "inst");
    EXPECT_EQ(own[0].address, asio::ip::udp::endpoint(sender, 4242));
    EXPECT_EQ(own[0].txt, std::vector<std::string>{"t=x"});

    // Capitals in owner names and the PTR target.
    Buf caps = header(0x8400, 0, 2);
    rr(caps, "_VELKARON._UDP.LOCAL", type_ptr, name_bytes("Big._Velkaron._udp.local"));
    rr(caps, "BIG._velkaron._udp.local", type_srv, srv(9, "h.local"));
    const auto fc = parse_response(caps, sender, service);
    ASSERT_EQ(fc.size(), 1u);
    // Names are lowered when read, so owners and targets match whatever their capitals, and the
    // instance is reported in small letters.
    EXPECT_EQ(fc[0].instance, "big");

    // Six instances give four; a duplicate PTR counts once.
    Buf six = header(0x8400, 0, 13);
    for (int i = 0; i < 6; ++i) {
        const std::string inst = "i" + std::to_string(i) + "._velkaron._udp.local";
        rr(six, "_velkaron._udp.local", type_ptr, name_bytes(inst));
        // The repeat comes straight after the first, so counting it would put "i0" in the second
        // place too and "i2" in the fourth.
        if (i == 0) rr(six, "_velkaron._udp.local", type_ptr, name_bytes(inst));
    }
    for (int i = 0; i < 6; ++i) {
        rr(six, "i" + std::to_string(i) + "._velkaron._udp.local", type_srv, srv(1000 + i, "h"));
    }
    const auto f6 = parse_response(six, sender, service);
    ASSERT_EQ(f6.size(), 4u);
    EXPECT_EQ(f6[0].instance, "i0");
    EXPECT_EQ(f6[1].instance, "i1");
    EXPECT_EQ(f6[3].instance, "i3");

    // A 6-byte SRV does not count: the instance is skipped.
    Buf short_srv = header(0x8400, 0, 2);
    rr(short_srv, "_velkaron._udp.local", type_ptr, name_bytes("s._velkaron._udp.local"));
    rr(short_srv, "s._velkaron._udp.local", type_srv, Buf(6, 0));
    EXPECT_TRUE(parse_response(short_srv, sender, service).empty());

    // A query, or a response to another type, gives nothing.
    auto as_query = build_announcement(info());
    // Byte 2 is the upper half of the flags, so clearing it removes the response bit and leaves
    // the records as they were.
    as_query[2] = 0;
    EXPECT_TRUE(parse_response(as_query, sender, service).empty());
    EXPECT_TRUE(parse_response(build_announcement(info()), sender, "_velkaron-pair._udp").empty());

    // TXT data: zero lengths skipped, a string past the end stops the walk.
    Buf txt = header(0x8400, 0, 3);
    rr(txt, "_velkaron._udp.local", type_ptr, name_bytes("t._velkaron._udp.local"));
    rr(txt, "t._velkaron._udp.local", type_srv, srv(1, "h"));
    // Walked in order: an empty string, "a", another empty one, then two bytes of which 0xFF is
    // not valid UTF-8 and becomes the three-byte replacement character. The last length claims
    // nine bytes where one is left, so "c" is not reported and the strings before it are kept.
    rr(txt, "t._velkaron._udp.local", type_txt, Buf{0, 1, 'a', 0, 2, 'b', 0xFF, 9, 'c'});
    const auto ft = parse_response(txt, sender, service);
    ASSERT_EQ(ft.size(), 1u);
    EXPECT_EQ(ft[0].txt, (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
}

// A question whose name is `jumps` pointers deep: each pointer leads to the next.
Buf pointer_chain(std::size_t jumps) {
    Buf b = header(0x0000, 1, 0);
    const std::size_t target = 12 + 2;  // just after the question's first pointer
    b.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
    b.push_back(static_cast<std::uint8_t>(target));
    // Type 12 is PTR and class 1 is IN, each in two bytes.
    b.push_back(0);  // type and class of the question
    b.push_back(12);
    b.push_back(0);
    b.push_back(1);
    // The chain itself starts at 18; the question's pointer leads to offset 14 first.
    b[12] = 0xC0;
    // Moves the pointer past the four bytes of type and class, 14 + 4 = 18.
    b[13] = 18;
    for (std::size_t i = 1; i < jumps; ++i) {
        // The offset just after the two bytes about to be added, so each pointer leads to its
        // neighbour: the one at 18 points to 20. The question's own pointer is the first jump,
        // which is why the loop starts at 1.
        const std::size_t next = b.size() + 2;
        b.push_back(static_cast<std::uint8_t>(0xC0 | (next >> 8)));
        b.push_back(static_cast<std::uint8_t>(next));
    }
    const auto tail = name_bytes("_velkaron._udp.local");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(ContactMdnsReader, NamesAndTheirLimits) {
    // Sixteen jumps are followed and the seventeenth is refused, which fails the whole message and
    // not just the name.
    EXPECT_TRUE(is_query_for(pointer_chain(16), service));
    EXPECT_FALSE(is_query_for(pointer_chain(17), service));
    EXPECT_FALSE(parse_message(pointer_chain(17)));

    // A name that loops on itself fails instead of running on.
    Buf loop = header(0, 1, 0);
    loop.push_back(0xC0);
    loop.push_back(12);
    EXPECT_FALSE(read_name(loop, 12));

    // 255 bytes in wire form is the limit.
    auto long_name = [](std::size_t labels) {
        // Each label takes 64 bytes with its length, and no end byte is added, so the caller can
        // choose the last label to land on or just past the limit.
        Buf b;
        for (std::size_t i = 0; i < labels; ++i) {
            b.push_back(63);
            b.insert(b.end(), 63, 'a');
        }
        return b;
    };
    Buf ok = long_name(3);  // 192 bytes
    ok.push_back(61);
    ok.insert(ok.end(), 61, 'b');
    ok.push_back(0);
    ASSERT_EQ(ok.size(), 255u);
    EXPECT_TRUE(read_name(ok, 0));
    // One byte more than above: 192 + 1 + 62 + 1 = 256.
    Buf too_long = long_name(3);
    too_long.push_back(62);
    too_long.insert(too_long.end(), 62, 'b');
    too_long.push_back(0);
    EXPECT_FALSE(read_name(too_long, 0));

    // The label claims three bytes and two are left; the pointer below lacks its second byte.
    const Buf cut{3, 'a', 'b'};
    EXPECT_FALSE(read_name(cut, 0));
    const Buf half_pointer{0xC0};
    EXPECT_FALSE(read_name(half_pointer, 0));
    const Buf invalid{2, 0xFF, 'A', 0};
    ASSERT_TRUE(read_name(invalid, 0));
    // The literal is split because a hex escape takes as many hex digits as follow, and "a" would
    // be read as part of \xBD.
    EXPECT_EQ(read_name(invalid, 0)->text, "\xEF\xBF\xBD" "a");

    // One byte short of a header.
    EXPECT_FALSE(parse_message(Buf(11, 0)));
    // Claims five answers and carries none.
    Buf lying = header(0x8400, 0, 5);
    EXPECT_FALSE(parse_message(lying));
}

}  // namespace

/*
 * Checks the tags and packets by which devices find each other: text tags made from a key and a
 * nonce, and binary probes with their answers. Each is built with one key and then tested with
 * that key, with others and with damaged forms, so that both a match and a refusal are seen.
 */
#include "contact/discovery.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velkaron_contact::discovery;

std::array<std::uint8_t, 32> key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> k{};
    k.fill(v);
    return k;
}

TEST(ContactDiscoveryTags, TxtTagsMatchOnlyTheirKeyAndForm) {
    const auto k = key_of(1);
    const Nonce nonce{0, 1, 2, 3, 4, 5, 6, 7};
    const auto tag = device_txt(k, nonce);
    // 34 characters are the prefix of two, the eight nonce bytes as 16 hex digits and 16 more
    // digits for the tag.
    ASSERT_EQ(tag.size(), 34u);
    EXPECT_EQ(tag.substr(0, 18), "t=0001020304050607");
    EXPECT_TRUE(check_device_txt(k, tag));

    std::string upper = tag;
    // Starts at 2 to leave the prefix alone, as just the hex digits may be in either case.
    for (std::size_t i = 2; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    std::string digit = tag;
    // Picks a digit that surely differs from the last one, so the changed tag is never equal to
    // the real one.
    digit.back() = digit.back() == '0' ? '1' : '0';
    struct Case {
        std::string text;
        bool match;
    };
    const std::vector<Case> cases = {
        {tag, true},
        {upper, true},
        {tag.substr(0, 33), false},
        {tag + "0", false},
        {digit, false},
        {"c=" + tag.substr(2), false},
        {tag.substr(0, 33) + "g", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_device_txt(k, c.text), c.match) << c.text;
    // The prefix has to match the one asked for, even when key and digits are right.
    EXPECT_FALSE(check_tag_txt("c=", k, tag));
    EXPECT_FALSE(check_device_txt(key_of(2), tag));
    EXPECT_TRUE(check_tag_txt("c=", k, tag_txt("c=", k, nonce)));
    EXPECT_EQ(pairing_txt(7), "c=7");
    EXPECT_EQ(pairing_txt(0), "c=0");
    EXPECT_EQ(random_label().size(), 16u);
    EXPECT_NE(random_label(), random_label());
}

TEST(ContactDiscoveryTags, KeysComeFromTheirOwnContexts) {
    const auto s = key_of(9);
    EXPECT_NE(discovery_key(s), presence_key(s));
    EXPECT_EQ(discovery_key(s), discovery_key(s));
}

TEST(ContactDiscoveryProbes, ProbesAndAnswers) {
    const auto own = key_of(1), contact = key_of(2), other = key_of(3);
    const auto p = probe(own, contact, 0x0102030405060708ull);
    EXPECT_EQ(p[0], 6);
    // The nonce begins at byte 4, low byte first, so 0x08 leads.
    EXPECT_EQ(p[4], 0x08);
    EXPECT_EQ(probe_nonce(p), 0x0102030405060708ull);
    EXPECT_TRUE(probe_from_own(p, own));
    EXPECT_FALSE(probe_from_own(p, other));
    EXPECT_TRUE(probe_from_contact(p, contact));
    EXPECT_FALSE(probe_from_contact(p, other));

    // A probe made without a contact must match none of the keys tried, its sender's own included.
    const auto lone = probe(own, std::nullopt, 5);
    const std::vector<std::array<std::uint8_t, 32>> tried = {own, contact, other, key_of(0)};
    for (const auto& k : tried) EXPECT_FALSE(probe_from_contact(lone, k));

    std::vector<std::uint8_t> bytes(p.begin(), p.end());
    EXPECT_TRUE(read_probe(bytes));
    // A probe is exactly 28 bytes, so 27 and 29 both fail. The other two bad ones have the right
    // length but a nonzero byte 2 or a first byte other than 6.
    const std::vector<std::uint8_t> short_one(p.begin(), p.begin() + 27);
    std::vector<std::uint8_t> long_one(29, 0);
    std::copy(p.begin(), p.end(), long_one.begin());
    auto byte2 = bytes;
    byte2[2] = 1;
    auto kind7 = bytes;
    kind7[0] = 7;
    const std::vector<std::vector<std::uint8_t>> bad = {short_one, long_one, byte2, kind7};
    for (const auto& b : bad) EXPECT_FALSE(read_probe(b));

    const auto a = probe_answer(contact, p);
    EXPECT_EQ(a[0], 7);
    EXPECT_TRUE(answers(a, p, contact));
    EXPECT_FALSE(answers(a, p, other));
    // An answer belongs to one probe: the same keys with nonce 6 make another probe, which this
    // answer does not fit.
    EXPECT_FALSE(answers(a, probe(own, contact, 6), contact));
    auto a_bad = std::vector<std::uint8_t>(a.begin(), a.end());
    a_bad[1] = 1;
    EXPECT_FALSE(answers(a_bad, p, contact));
    EXPECT_FALSE(answers(std::span(a).first(11), p, contact));
}

}  // namespace

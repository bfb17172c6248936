/*
 * Checks the text and record forms of invitations, the base32 under the text form, the contact
 * messages and the wording of errors. An invitation becomes a record, then bytes, then base32
 * after a "velkaron:" prefix; reading goes back the same way, and each stage refuses with its own
 * message. The refusal tables compare exact messages, so they also fix which stage notices a
 * problem first. Most cases start from one valid sample and change a single thing.
 */
#include "contact/invitation.hpp"

#include <gtest/gtest.h>

#include "contact/endpoint.hpp"

namespace {

using namespace velkaron_contact;
using invitation::base32_decode;
using invitation::base32_encode;
using invitation::ContactMessage;
using invitation::Invitation;
using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::Record;

// Identity and device key get different fill values, so swapping them on the way through a record
// would show. The secret is not passed in but comes with the made invitation, so tests that
// compare it hold on to one sample instead of calling this twice.
Invitation sample() {
    invitation::Key32 id{}, dev{};
    id.fill(1);
    dev.fill(2);
    const auto reach = endpoint::EndpointAddr::make(
        endpoint::CarrierKind::Udp, velkaron_link::carrier::SocketAddr::v4(192, 0, 2, 1, 7000));
    return Invitation::make(id, dev, reach.record());
}

TEST(ContactBase32, KnownTextsAndRefusals) {
    // Three bytes are 24 bits and five letters carry 25, so the last letter ends in one filler
    // bit, which is zero.
    EXPECT_EQ(base32_encode(Bytes{0x61, 0x62, 0x63}), "mfrgg");
    EXPECT_EQ(base32_encode(Bytes{0x61, 0x62}), "mfra");
    EXPECT_EQ(base32_encode(Bytes{}), "");
    EXPECT_EQ(base32_decode("mfra"), (Bytes{0x61, 0x62}));
    EXPECT_EQ(base32_decode("MFRGG"), (Bytes{0x61, 0x62, 0x63}));
    // Leftover bits must be zero: "mfrgh" differs from "mfrgg" only in its filler bit, and "mfrg"
    // leaves 0110 after two bytes where "mfra" leaves 0000. Lengths of one and three letters match
    // no whole number of bytes. Padding, spaces and the digits 0, 1 and 8, which are outside the
    // alphabet, are refused too.
    for (const char* bad : {"mfrgh", "mfrg", "mfr", "m", "mfra=", "mf a", "mfr0", "mfr1", "mfr8"}) {
        EXPECT_FALSE(base32_decode(bad)) << bad;
    }
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    // Base32 works in groups of five bytes, so lengths 0 to 12 meet each possible remainder at
    // least twice, with and without a full group before it.
    for (std::size_t n = 0; n <= 12; ++n) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(base32_decode(base32_encode(part)), part) << n;
    }
}

TEST(ContactInvitation, TextRoundTripKeepsEveryValue) {
    const auto inv = sample();
    // A use count of one is left out of the record, and reading a record without field 6 gives one
    // again, as checked below. A count of three is written.
    EXPECT_FALSE(inv.to_record().contains(6));
    const auto back = Invitation::from_text(inv.to_text());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->identity, inv.identity);
    EXPECT_EQ(back->device_key, inv.device_key);
    EXPECT_EQ(back->reach, inv.reach);
    EXPECT_EQ(back->secret, inv.secret);
    EXPECT_EQ(back->uses, 1u);
    // The optional parts must come back absent, not present with an empty value.
    EXPECT_FALSE(back->reserved || back->introduction || back->recovery || back->name);

    auto three = sample();
    three.uses = 3;
    three.name = "Ada";
    three.reserved = std::array<std::uint8_t, 16>{};
    three.recovery = invitation::Key32{};
    EXPECT_EQ(three.to_record().uint(6).value(), 3u);
    const auto again = Invitation::from_record(three.to_record());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uses, 3u);
    EXPECT_EQ(again->name, "Ada");
    // Comparing whole records also covers `reserved` and `recovery`, which are not looked at one
    // by one.
    EXPECT_EQ(again->to_record(), three.to_record());
}

TEST(ContactInvitation, TextFormsAcceptedAndRefused) {
    const auto text = sample().to_text();
    // Nine characters are "velkaron:", eight letters and the colon, which leaves the bare base32.
    const auto body = text.substr(9);
    std::string upper_body = body;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    for (auto& c : upper_body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // The prefix must match in case while the base32 after it need not. Whitespace around the text
    // is dropped, but a space inside the base32 is refused. "mfrgg" is valid base32 for three
    // bytes, so it passes that stage and fails at the next one with the plain message.
    const std::vector<Case> cases = {
        {"  " + text + "  ", std::nullopt},
        {text + "\n", std::nullopt},
        {"velkaron:" + upper_body, std::nullopt},
        {"Velkaron:" + body, "malformed invitation prefix"},
        {"VELKARON:" + body, "malformed invitation prefix"},
        {"velkaron", "malformed invitation prefix"},
        {text + "=", "malformed invitation base32"},
        {"velkaron:" + body.substr(0, 4) + " " + body.substr(4), "malformed invitation base32"},
        {"velkaron:mfrgg", "malformed invitation"},
    };
    for (const auto& c : cases) {
        const auto r = Invitation::from_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text;
        } else {
            // Must be fatal, since error() is read next and a successful result has none.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), *c.error) << c.text;
        }
    }
}

TEST(ContactInvitation, RecordRefusalsInStepOrder) {
    const Record good = sample().to_record();
    struct Case {
        const char* name;
        Record record;
        const char* error;
    };
    // Each case is a changed copy of `good`. A kind that is a number but the wrong one has its own
    // message, while a missing or negative kind counts as malformed. The row with two problems
    // shows that the kind is judged before the secret. The lengths sit next to the accepted ones:
    // 16 bytes for the secret and `reserved`, 32 for the keys.
    const std::vector<Case> cases = {
        {"kind 7", good.with(0, 7u), "malformed not an invitation"},
        {"kind 7 and bad secret", good.with(0, 7u).with(4, Bytes(15)), "malformed not an invitation"},
        {"no kind", good.without({0}), "malformed invitation"},
        {"negative kind", good.with(0, -6), "malformed invitation"},
        {"secret 15", good.with(4, Bytes(15)), "malformed invitation"},
        {"secret 17", good.with(4, Bytes(17)), "malformed invitation"},
        {"identity 31", good.with(1, Bytes(31)), "malformed invitation"},
        {"reach not a record", good.with(3, Bytes(4)), "malformed invitation"},
        {"introduction 31", good.with(8, Bytes(31)), "malformed invitation"},
        {"reserved 15", good.with(5, Bytes(15)), "malformed invitation"},
        {"uses text", good.with(6, "two"), "malformed invitation"},
        {"name bytes", good.with(7, Bytes(3)), "malformed invitation"},
    };
    for (const auto& c : cases) {
        const auto r = Invitation::from_record(c.record);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(ContactMessages, ReadAndWrite) {
    invitation::Key32 value{};
    value.fill(7);
    // A missing name reads as empty text, but a name of the wrong type is refused in the table
    // below.
    const auto no_name = ContactMessage::from_record(Record().with(0, 1u).with(1, value));
    ASSERT_TRUE(no_name);
    EXPECT_EQ(std::get<ContactMessage::NewContact>(no_name->v).name, "");

    const std::vector<ContactMessage> all = {
        {ContactMessage::NewContact{value, "Ada"}},
        {ContactMessage::SharedSpace{{1, 2, 3}}},
        {ContactMessage::AlreadyContact{}},
    };
    for (const auto& m : all) EXPECT_EQ(ContactMessage::from_record(m.to_record()), m);

    struct Case {
        Record record;
        const char* error;
    };
    // Op 4 is a number with no message behind it and gets its own error. An op that is known but
    // lacks a usable body, or a record with no op at all, gives the general one.
    const std::vector<Case> bad = {
        {Record().with(0, 4u), "malformed contact op"},
        {Record().with(0, 2u), "malformed contact message"},
        {Record().with(0, 1u).with(1, Bytes(31)), "malformed contact message"},
        {Record().with(0, 1u).with(1, value).with(2, Bytes(1)), "malformed contact message"},
        {Record(), "malformed contact message"},
    };
    for (const auto& c : bad) {
        const auto r = ContactMessage::from_record(c.record);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(ContactErrors, TextsShownToTheUser) {
    EXPECT_EQ(ContactError::not_pairing_code().message(), "not a pairing code");
    EXPECT_EQ(ContactError::codes_differ().message(), "the codes do not match");
    EXPECT_EQ(ContactError::too_many_attempts().message(),
              "too many failed attempts; new code needed");
    EXPECT_EQ(ContactError::timed_out().message(), "timed out");
    EXPECT_EQ(ContactError::no_identity().message(), "no identity to pair into");
    EXPECT_EQ(ContactError::bad_proof().message(), "invalid proof of possession");
    EXPECT_EQ(ContactError::unsupported("link").message(), "this version cannot use the link");
    // The rest of the text comes from the system and differs between platforms, so only the start
    // is compared. rfind with position 0 can match nowhere but at the start, so a result of 0
    // means that the text begins with "i/o: ".
    EXPECT_EQ(ContactError::io(std::make_error_code(std::errc::timed_out)).message().rfind("i/o: ", 0),
              0u);
}

}  // namespace

// The contact exchange's messages as they are read off a stream, and the
// invitee's decision on the inviter's first answer.

#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "platform/runtime.hpp"
#include "velkarond/contacts/exchange.hpp"
#include "velkarond/tests/memory_source.hpp"

namespace contacts_exchange_test {

namespace contacts = velkarond::contacts;
using contacts::ContactMessage;
using contacts::Course;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;

// Gives contacts::receive a stream held in memory and returns its result in two layers: an error
// for a bad or cut message, an empty optional when the stream ended before a message began,
// otherwise the message. A test has to look at both layers, since an empty optional still counts
// as success.
class ContactReceive : public ::testing::Test {
  protected:
    std::expected<std::optional<ContactMessage>, velkarond::Error> read(Bytes framed) {
        velkarond::tests::MemorySource source(std::move(framed));
        return runtime.handle().block_on(contacts::receive(source));
    }
    // Framing with encode_message lets a case state just the value; a test that needs broken
    // framing passes bytes to the other overload.
    std::expected<std::optional<ContactMessage>, velkarond::Error> read(const Value& value) {
        return read(velkaron_link::message::encode_message(value));
    }
    velkaron_platform::runtime::Runtime runtime{1, "contact-receive"};
};

// Key 0 holds the kind, 1 for an introduce, and key 1 the identity. Its length is a parameter so
// that 31 and 33 bytes can be tried on either side of the accepted 32.
Record introduce(std::size_t id_size) {
    return Record().with(0, std::uint64_t{1}).with(1, Bytes(id_size, 5));
}

// A genesis message whose encoding takes exactly `size` bytes.
Value genesis_of_size(std::size_t size) {
    // The record's own keys and lengths take up part of the encoding, so the payload has to be
    // shorter than `size`. It is found by trying lengths downward and measuring, which needs no
    // knowledge of the encoding's overhead.
    for (std::size_t n = size; n > 0; --n) {
        Value v(Record().with(0, std::uint64_t{2}).with(1, Bytes(n, 1)));
        if (v.encode().size() == size) return v;
    }
    // Stopping here keeps a value of some other length from passing as the boundary case.
    std::abort();
}

TEST_F(ContactReceive, MessagesReadAsTheirKindsAndMalformedOnesAreNamed) {
    struct Case {
        const char* what;
        Value value;
        // Empty when the message must be read, otherwise the exact text of the error.
        std::optional<std::string> failure;
    };
    // The size limit counts the encoded value, which is what genesis_of_size measures, and
    // max_message itself is still allowed. The name under key 2 may be left out, but if it is
    // there it must be text.
    const Case cases[] = {
        {"an introduce without a name", Value(introduce(32)), std::nullopt},
        {"an introduce with a name", Value(introduce(32).with(2, std::string("Bo"))), std::nullopt},
        {"an identity of 31 bytes", Value(introduce(31)), "not a contact message"},
        {"an identity of 33 bytes", Value(introduce(33)), "not a contact message"},
        {"a name that is no text", Value(introduce(32).with(2, std::uint64_t{3})), "not a contact message"},
        {"a genesis without bytes", Value(Record().with(0, std::uint64_t{2})), "not a contact message"},
        {"an unknown kind", Value(Record().with(0, std::uint64_t{4})), "not a contact message"},
        {"no kind", Value(Record().with(1, std::uint64_t{4})), "not a contact message"},
        {"a number", Value(std::uint64_t{1}), "not a record"},
        {"exactly the largest message", genesis_of_size(contacts::max_message), std::nullopt},
        {"one byte more", genesis_of_size(contacts::max_message + 1), "message too large"},
    };
    for (const auto& c : cases) {
        auto got = read(c.value);
        if (c.failure) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), *c.failure) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            // The outer check says there was no error; this one says a message came and not just
            // the end of the stream.
            ASSERT_TRUE(*got) << c.what;
        }
    }
    auto named = read(Value(introduce(32)));
    ASSERT_TRUE(named && *named);
    // get_if points into `named`, which therefore has to outlive `i`. It gives null if the message
    // was read as another kind.
    const auto* i = std::get_if<contacts::Introduce>(&(*named)->v);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->name, "") << "an absent name reads as the empty text";
}

TEST_F(ContactReceive, ACleanEndBeforeAMessageIsNoneAndACutOneAFailure) {
    auto ended = read(Bytes{});
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    auto framed = velkaron_link::message::encode_message(Value(introduce(32)));
    // With its last byte gone the message has begun but cannot be finished. This has to be an
    // error, or a broken connection would look like a peer that ended in good order.
    framed.pop_back();
    EXPECT_FALSE(read(framed));
}

TEST(ContactCourse, TheInviteesDecisionFollowsItsTable) {
    const contacts::Key32 known{1};
    const contacts::Key32 other{2};
    // Tells course_by which space a genesis opens. Here one byte decides: 1 opens the known space,
    // 2 another one, and anything else, such as the 3 used below, opens none.
    const auto space_of = [&](std::span<const std::uint8_t> bytes) -> std::optional<contacts::Key32> {
        if (bytes.size() != 1) return std::nullopt;
        if (bytes[0] == 1) return known;
        if (bytes[0] == 2) return other;
        return std::nullopt;
    };
    const auto genesis = [](std::uint8_t b) { return ContactMessage{contacts::Genesis{Bytes{b}}}; };
    const std::string stopped = "they did not go on";
    const std::string one_sided = "they already have you as a contact, though you do not have them; nothing was made";
    struct Case {
        const char* what;
        std::optional<ContactMessage> received;
        // The space the invitee already has with the inviter, or empty if there is none. In the
        // table below, `known` is the key declared at the top of the test and not this member.
        std::optional<contacts::Key32> known;
        Course course;
    };
    // The same genesis can lead to different courses. genesis(2) without a known space is New and
    // carries its bytes along; with a known space it opens `other`, which differs from `known`, so
    // the course is SendBack with the known space. genesis(1) opens the known space itself and
    // gives Again. Fields a case leaves out keep their defaults.
    const Case cases[] = {
        {"the stream ended", std::nullopt, std::nullopt, {.why = stopped}},
        {"the stream ended, known", std::nullopt, known, {.why = stopped}},
        {"an introduce", ContactMessage{contacts::Introduce{}}, known, {.why = stopped}},
        {"a genesis, not known", genesis(2), std::nullopt, {.kind = Course::Kind::New, .genesis = Bytes{2}}},
        {"the known space's genesis", genesis(1), known, {.kind = Course::Kind::Again, .space = known}},
        {"another space's genesis", genesis(2), known, {.kind = Course::Kind::SendBack, .space = known}},
        {"a genesis that opens nothing", genesis(3), known, {.kind = Course::Kind::SendBack, .space = known}},
        {"a confirm, known", ContactMessage{contacts::Confirm{}}, known, {.kind = Course::Kind::Again, .space = known}},
        {"a confirm, not known", ContactMessage{contacts::Confirm{}}, std::nullopt, {.why = one_sided}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contacts::course_by(c.received, c.known, space_of), c.course) << c.what;
    }
}

}  // namespace contacts_exchange_test

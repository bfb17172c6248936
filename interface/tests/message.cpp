// Request decoding with its refusal order, the lookups, error replies, statuses and the
// version test.
#include <gtest/gtest.h>

#include "encoding/codec.hpp"
#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/tests/not_one.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using velkaron_encoding::value::Record;
using typed::Bytes;

// Fixes which refusal wins when several could apply. Status 2 means the message cannot be read as
// a request, status 3 that it can but its number is not answered. A retired number is told apart
// from one that never existed by its text alone, since both give status 3.
TEST(InterfaceRequestOf, RefusalOrder) {
    // Two faults at once, an unknown number and a byte after the record's end. The expected answer
    // is status 2: an unknown number is reported only for bytes that are exactly one record.
    Bytes stray = Record().with(0, 999u).encode();
    stray.push_back(0);
    Bytes long_count = {0x15};
    struct Case {
        const char* what;
        Bytes message;
        std::uint64_t status;
        std::string text;
    } cases[] = {
        {"empty record", {0x05}, 2, "key 0 should be the request's number"},
        {"no bytes", {}, 2, "not one record: unexpected end of input at byte 0"},
        {"count past the end", long_count, 2, "not one record: " +
             velkaron_encoding::error::DecodeError(
                 velkaron_encoding::error::DecodeError::LengthExceedsInput{0}).message()},
        {"key 0 text", Record().with(0, "x").encode(), 2, "key 0 should be the request's number"},
        {"first key 1", Record().with(1, 3u).encode(), 2, "key 0 should be the request's number"},
        {"not a record", velkaron_encoding::value::Value(3u).encode(), 2,
         "not one record: expected a record, found uint"},
        {"retired", Record().with(0, 165u).encode(), 3,
         "this service no longer answers request 165, recover-keep-succession"},
        {"unknown", Record().with(0, 999u).encode(), 3, "this service has no request 999"},
        {"unknown with a stray byte", stray, 2, not_one(stray)},
    };
    for (const auto& c : cases) {
        auto r = request_of(REQUESTS, c.message);
        // Stops the test on an unexpected success, because reading error() from a result that
        // holds a value is undefined.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().status, c.status) << c.what;
        EXPECT_EQ(r.error().message, c.text) << c.what;
        // The rows refused for their number, 165 and 999, must get the same words from
        // decode_record, so the two entry points cannot disagree.
        if (c.message.size() && c.status == 3) {
            auto d = decode_record(REQUESTS, c.message);
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().message, c.text);
        }
    }
    auto watch = request_of(REQUESTS, Record().with(0, 3u).encode());
    ASSERT_TRUE(watch);
    EXPECT_EQ((*watch)->name, "watch");
    EXPECT_TRUE((*watch)->stream);
    // Only the head and key 0 are read: a broken argument is left to the argument reader.
    Bytes broken = Record().with(0, 30u).with(1, "who").encode();
    // Overwrites the last letter of "who" with 0xff, a byte that never occurs in UTF-8, so
    // argument 1 is invalid text while key 0 stays intact.
    broken.back() = 0xff;
    EXPECT_TRUE(request_of(REQUESTS, broken));
    auto decoded = decode_record(REQUESTS, Record().with(0, 2u).with(1, 4u).encode());
    ASSERT_TRUE(decoded);
    // The entry is compared by address: the result points into the table and is not a copy. The
    // record keeps key 0, so argument readers have to expect it there.
    EXPECT_EQ(decoded->entry, &STATUS);
    EXPECT_TRUE(decoded->record.contains(0));
    EXPECT_EQ(decode_record(REQUESTS, Record().with(0, -1).encode()).error().message,
              "key 0 should be the request's number");
}

// A retired request is hidden from lookup by name but still found by number, which lets request_of
// answer 165 with "no longer answers" and not with "has no request".
TEST(InterfaceLookup, ByNameNumberAndProgram) {
    EXPECT_EQ(by_name(REQUESTS, "recover-keep-succession"), nullptr);
    EXPECT_EQ(by_number(REQUESTS, 165), &RECOVER_KEEP_SUCCESSION);
    EXPECT_EQ(by_name(REQUESTS, "status"), &STATUS);
    EXPECT_EQ(by_number(REQUESTS, 4), nullptr);
    EXPECT_EQ(program(PROGRAM, "--store"), &PROGRAM_STORE);
    EXPECT_EQ(program(PROGRAM, "--clear"), &PROGRAM_CLEAR);
    // Program names match in full: neither a shorter prefix nor a longer name finds --store.
    EXPECT_EQ(program(PROGRAM, "--stor"), nullptr);
    EXPECT_EQ(program(PROGRAM, "--store_"), nullptr);
    EXPECT_EQ(MESSAGES.paging, typed::PagingMode::Keyed);
    EXPECT_EQ(MESSAGES.list, "messages");
    EXPECT_TRUE(RECOVER_KEEP_SUCCESSION.retired);
    EXPECT_EQ(RECOVER_KEEP_SUCCESSION.args.size(), 2u);
}

// The threshold is 0.1.27. A pre-release sorts below its own release, so 0.1.27-rc.1 fails while
// 0.1.28-rc.1 passes. Text that is not a well-formed version counts as too old, including a
// leading zero, a fourth part or an empty string. The last number may reach 18446744073709551615,
// the top of 64 bits; one more overflows and is refused.
TEST(InterfaceVersion, NewEnough) {
    struct Case {
        const char* version;
        bool yes;
    } cases[] = {
        {"0.1.27", true},      {"0.1.27-rc.1", false}, {"0.1.28-rc.1", true}, {"0.2.0", true},
        {"0.1.26", false},     {"00.1.27", false},     {"0.1", false},        {"0.1.27.1", false},
        {"0.1.27+x", false},   {"0.1.27-", false},     {"1.0.0", true},       {"0.1.27-a..b", false},
        {"0.1.30-rc_1", false}, {"", false},           {"0.1.18446744073709551616", false},
        {"0.1.18446744073709551615", true},
    };
    for (const auto& c : cases) EXPECT_EQ(new_enough(c.version), c.yes) << c.version;
}

TEST(InterfaceErrorReply, FormsAndStatuses) {
    EXPECT_EQ(Record::decode(error_reply(2, "no"))->to_string(), "{0: 2, 1: \"no\"}");
    const std::uint8_t id[] = {1, 2};
    // A too-large reply extends the plain error form: 0 is the status, always 4 here, 1 the text,
    // 2 the position of the item and 3 its id.
    EXPECT_EQ(Record::decode(typed::too_large_message("big", 7, std::span(id)))->to_string(),
              "{0: 4, 1: \"big\", 2: 7, 3: h'0102'}");
    // Key 0 is written within the encoding's range whatever the status.
    EXPECT_EQ(Record::decode(error_reply(UINT64_MAX, ""))->get(0)->as_int()->get(),
              std::int64_t(typed::UINT_TOP));
    // Without a message the text is chosen by status, with "failed" as the fallback; a message
    // that is present wins over both.
    EXPECT_EQ((typed::Failed{7, "", {}, {}}.text()), "failed");
    EXPECT_EQ((typed::Failed{3, "", {}, {}}.text()), "unknown request");
    EXPECT_EQ((typed::Failed{3, "why", {}, {}}.text()), "why");
    EXPECT_EQ(typed::Unreadable{"x"}.message(), "could not read the service's reply: x");
}

}  // namespace
}  // namespace velkaron_interface::test_schema

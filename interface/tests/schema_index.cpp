// The request index against the figures the protocol is published with: counts, order,
// paging and flags, record types shared between requests, and the areas of numbers. The
// index is expanded alone here, so these checks need no record type.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "interface/table/index.hpp"

namespace {

struct Row {
    std::uint64_t number;
    std::string_view name;
    std::string_view constant;
    std::string_view paging;
    std::string_view args;
    std::string_view reply;
};

#define SCHEMA_INDEX_ROW(number, name, CONSTANT, paging, Args, Reply) \
    Row{number, name, #CONSTANT, #paging, #Args, #Reply},
constexpr std::array ROWS{VELKARON_TABLE_REQUESTS(SCHEMA_INDEX_ROW)};
constexpr std::array PROGRAM_ROWS{VELKARON_TABLE_PROGRAM(SCHEMA_INDEX_ROW)};
#undef SCHEMA_INDEX_ROW

std::size_t count_paging(std::string_view word) {
    return std::ranges::count_if(ROWS, [&](const Row& r) { return r.paging == word; });
}

std::vector<std::uint64_t> numbers_with(std::string_view word) {
    std::vector<std::uint64_t> out;
    for (const auto& r : ROWS)
        if (r.paging == word) out.push_back(r.number);
    return out;
}

TEST(SchemaIndex, HoldsEveryRequestOnceInRisingOrder) {
    EXPECT_EQ(ROWS.size(), 142u);
    std::set<std::string_view> names, constants;
    for (std::size_t i = 0; i < ROWS.size(); ++i) {
        if (i) {
            EXPECT_LT(ROWS[i - 1].number, ROWS[i].number) << ROWS[i].name;
        }
        EXPECT_TRUE(names.insert(ROWS[i].name).second) << ROWS[i].name;
        EXPECT_TRUE(constants.insert(ROWS[i].constant).second) << ROWS[i].constant;
    }
}

TEST(SchemaIndex, PagingAndFlags) {
    EXPECT_EQ(count_paging("paged"), 26u);
    EXPECT_EQ(numbers_with("keyed(\"messages\")"), (std::vector<std::uint64_t>{34}));
    EXPECT_EQ(numbers_with("stream"), (std::vector<std::uint64_t>{3, 104}));
    EXPECT_EQ(numbers_with("retired"), (std::vector<std::uint64_t>{165}));
    EXPECT_EQ(count_paging("none"), 142u - 26 - 1 - 2 - 1);
}

TEST(SchemaIndex, RecordTypesAndTheirSharing) {
    std::set<std::string_view> args;
    std::map<std::string_view, std::vector<std::uint64_t>> replies;
    for (const auto& r : ROWS) {
        if (r.paging == "retired") continue;
        EXPECT_TRUE(args.insert(r.args).second) << r.args;
        replies[r.reply].push_back(r.number);
    }
    EXPECT_EQ(args.size(), 141u);
    EXPECT_EQ(replies["Done"].size(), 24u);
    // The program's answers add one reply type of their own.
    std::set<std::string_view> reply_types;
    for (const auto& [reply, numbers] : replies) reply_types.insert(reply);
    for (const auto& r : PROGRAM_ROWS) reply_types.insert(r.reply);
    EXPECT_EQ(reply_types.size(), 105u);
    using N = std::vector<std::uint64_t>;
    EXPECT_EQ(replies["PathReply"], (N{121, 122, 123, 124, 125, 127, 129}));
    EXPECT_EQ(replies["SaveReply"], (N{36, 126}));
    EXPECT_EQ(replies["GroupCreateReply"], (N{71, 87}));
    EXPECT_EQ(replies["PinReply"], (N{135, 136}));
    EXPECT_EQ(replies["GuardingReply"], (N{154, 157, 158, 160, 161}));
    EXPECT_EQ(replies["Checking"], (N{7, 226}));
    for (const auto& [reply, numbers] : replies) {
        static const std::set<std::string_view> shared{
            "Done",     "PathReply",     "SaveReply", "GroupCreateReply",
            "PinReply", "GuardingReply", "Checking"};
        if (!shared.contains(reply)) {
            EXPECT_EQ(numbers.size(), 1u) << reply;
        }
    }
}

TEST(SchemaIndex, ProgramAnswers) {
    ASSERT_EQ(PROGRAM_ROWS.size(), 2u);
    EXPECT_EQ(PROGRAM_ROWS[0].number, 1u);
    EXPECT_EQ(PROGRAM_ROWS[0].name, "--store");
    EXPECT_EQ(PROGRAM_ROWS[0].reply, "StoreReply");
    EXPECT_EQ(PROGRAM_ROWS[1].number, 2u);
    EXPECT_EQ(PROGRAM_ROWS[1].name, "--clear");
    EXPECT_EQ(PROGRAM_ROWS[1].reply, "Done");
    for (const auto& r : PROGRAM_ROWS) {
        EXPECT_EQ(r.paging, "none");
    }
}

TEST(SchemaIndex, NumbersFallIntoTheirAreas) {
    struct Span {
        std::uint64_t from, to;
    };
    static constexpr std::array AREAS{Span{1, 16},    Span{30, 49},   Span{70, 87},
                                      Span{100, 106}, Span{120, 142}, Span{227, 228},
                                      Span{150, 175}, Span{180, 191}, Span{226, 226},
                                      Span{200, 210}, Span{220, 225}};
    for (const auto& r : ROWS)
        EXPECT_TRUE(std::ranges::any_of(AREAS, [&](const Span& s) {
            return r.number >= s.from && r.number <= s.to;
        })) << r.number;
}

TEST(SchemaIndex, RequestNamesAreLowerCaseWordsJoinedByDashes) {
    for (const auto& r : ROWS) {
        EXPECT_FALSE(r.name.empty());
        EXPECT_NE(r.name.front(), '-') << r.name;
        EXPECT_NE(r.name.back(), '-') << r.name;
        for (char c : r.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << r.name;
    }
}

}  // namespace

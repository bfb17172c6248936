// Versions: their order, what is refused, development versions, key
// fingerprints and the build report.

#include "update/version.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "update/build_info.hpp"

namespace velkaron_update::version {
namespace {

// EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
// returns a value. Text that does not parse marks the test as failed, which then goes on with a
// default Version.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Version{};
}

TEST(Version, OrdersByNumbersThenPreReleases) {
    // Each pair is strictly increasing.
    const std::pair<const char*, const char*> less[] = {
        {"1.2.3", "1.2.4"},
        {"1.9.9", "1.10.0"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-2", "1.0.0-10"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-9", "1.0.0-a"},
        {"0.1.31", "0.1.32-rc.1"},
        {"18446744073709551614.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& [a, b] : less) {
        SCOPED_TRACE(std::string(a) + " < " + b);
        EXPECT_LT(v(a), v(b));
        EXPECT_GT(v(b), v(a));
        EXPECT_NE(v(a), v(b));
    }
    // Build metadata has no part in equality, and leading zeros are accepted. The first rule
    // decides a case in update(): an installed 1.0.0+build.5 is up to date against a release
    // 1.0.0.
    const std::pair<const char*, const char*> equal[] = {
        {"1.0.0+build.5", "1.0.0"},
        {"01.002.3", "1.2.3"},
        {"1.0.0-rc.1+x", "1.0.0-rc.1"},
    };
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(std::string(a) + " == " + b);
        EXPECT_EQ(v(a), v(b));
        EXPECT_EQ(v(a) <=> v(b), std::strong_ordering::equal);
    }
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. It must be
    // refused as a main number and in a pre-release, not wrapped to 0; 2^64 - 1 still parses, as
    // the ordering test shows.
    for (const char* text : {"1.0", "1.0.0.0", "v1.0.0", "1.0.0-", "1.0.0-a..b", "", "1..0", "1.0.0-a_b",
                             "18446744073709551616.0.0", "1.0.0-18446744073709551616", " 1.0.0", "1.0.x", "-1.0.0"}) {
        SCOPED_TRACE(text);
        auto parsed = Version::parse(text);
        // Fatal, since calling error() on a result that holds a value is undefined.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "not a semantic version: \"" + std::string(text) + "\"");
    }
    // Build metadata is not looked at.
    EXPECT_TRUE(Version::parse("1.0.0+anything at all!"));
}

TEST(BuildInfo, DevelopmentVersionsAreDevOrDevDot) {
    const std::pair<const char*, bool> cases[] = {
        {"0.2.0-dev", true},     {"0.2.0-dev.3", true}, {"0.2.0-devel", false},
        {"0.2.0-rc.1", false},   {"0.2.0", false},      {"0.2.0-dev-1", false},
        {"0.2.0-rc.dev", false},
    };
    // A hyphen does not split identifiers, so `dev-1` is a single one that differs from `dev`; in
    // `rc.dev` the word stands second and does not count.
    for (const auto& [text, dev] : cases) EXPECT_EQ(build_info::is_dev_version(text), dev) << text;
    EXPECT_FALSE(build_info::is_dev_build());
}

TEST(BuildInfo, FingerprintsAreEightGroupsOfFourDigits) {
    const std::regex shape("[0-9a-f]{4}( [0-9a-f]{4}){7}");
    std::array<std::uint8_t, 32> key{};
    std::set<std::string> seen;
    // The keys differ only in their first byte, so 16 distinct entries in the set show that this
    // byte reaches the printed fingerprint.
    for (int i = 0; i < 16; ++i) {
        key[0] = static_cast<std::uint8_t>(i);
        const std::string print = build_info::key_fingerprint(key);
        // Eight groups of 4 digits and 7 spaces between them: 32 + 7 = 39.
        EXPECT_EQ(print.size(), 39u);
        EXPECT_TRUE(std::regex_match(print, shape)) << print;
        seen.insert(print);
    }
    EXPECT_EQ(seen.size(), 16u);
    // The BLAKE3 hash of 32 zero bytes begins 2ada83c1 819a5372.
    key.fill(0);
    EXPECT_TRUE(build_info::key_fingerprint(key).starts_with("2ada 83c1 819a 5372")) << build_info::key_fingerprint(key);
}

TEST(BuildInfo, ReportHasFiveLinesWithValuesInColumnFourteen) {
    EXPECT_EQ(build_info::target(), "x86_64-unknown-linux-gnu");
    EXPECT_TRUE(std::regex_match(std::string(build_info::commit()), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(std::string(build_info::date()), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    const std::string report = build_info::report();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < report.size();) {
        const auto end = report.find('\n', at);
        // Fatal for the loop's sake: with npos, end + 1 wraps to 0 and the split would start over
        // without end.
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "velkaron " + std::string(build_info::version()));
    EXPECT_EQ(lines[1], "commit:      " + std::string(build_info::commit()));
    EXPECT_EQ(lines[2], "built:       " + std::string(build_info::date()));
    EXPECT_EQ(lines[3], "target:      " + std::string(build_info::target()));
    // This label is 13 characters long and the three above are padded to the same width, so the
    // value starts at index 13, the fourteenth column.
    EXPECT_TRUE(lines[4].starts_with("release key: "));
    if (const auto key = build_info::release_key()) EXPECT_EQ(lines[4].substr(13), build_info::key_fingerprint(*key));
}

}  // namespace
}  // namespace velkaron_update::version

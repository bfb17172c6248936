// The [update] table: accepted values, refusals in key order, the file's
// absence and failures with their context, and the template read back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/config.hpp"
#include "update/tests/scratch.hpp"

namespace velkaron_update::config {
namespace {

using testing::ScratchDir;
using testing::write_file;

TEST(UpdateSettings, ParsesTheThreeKeysAndIgnoresTheRest) {
    struct Case {
        const char* text;
        UpdateConfig want;
    };
    // The expected values are channel, source and auto_check, in that order. Spaces around a
    // source are trimmed, and one that is blank or empty counts as not given. An unknown key or a
    // deeper table is passed over, and an inline table reads like a section.
    const Case cases[] = {
        {"", {}},
        {"[daemon]\nname = \"a\"\n", {}},
        {"[update]\n", {}},
        {"[update]\nchannel = \"stable\"\n", {Channel::Stable, {}, true}},
        {"[update]\nchannel = \"dev\"\nauto_check = false\n", {Channel::Dev, {}, false}},
        {"[update]\nsource = \"  https://example.org/r/  \"\n", {{}, "https://example.org/r/", true}},
        {"[update]\nsource = \"   \"\n", {}},
        {"[update]\nsource = \"\"\n", {}},
        {"[update]\nother = 5\n[update.deeper]\nx = 1\n", {}},
        {"update = { auto_check = false }\n", {{}, {}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = UpdateConfig::parse(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(UpdateSettings, RefusesTheFirstBadKeyInOrder) {
    // Matching is exact: "Stable" with a capital is not a channel, and the string "true" is not a
    // boolean. The last two rows list the keys backwards in the text, so it is the parser's order
    // that decides, not the file's.
    const std::pair<const char*, const char*> cases[] = {
        {"update = 1\n", "[update] must be a table"},
        {"[update]\nchannel = \"Stable\"\n", "update.channel must be \"stable\" or \"dev\""},
        {"[update]\nchannel = 1\n", "update.channel must be \"stable\" or \"dev\""},
        {"[update]\nsource = 1\n", "update.source must be a string"},
        {"[update]\nauto_check = \"true\"\n", "update.auto_check must be true or false"},
        // channel is looked at before source, source before auto_check.
        {"[update]\nauto_check = 1\nsource = 2\nchannel = 3\n", "update.channel must be \"stable\" or \"dev\""},
        {"[update]\nauto_check = 1\nsource = 2\n", "update.source must be a string"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto got = UpdateConfig::parse(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), message);
    }
    // Broken syntax is refused with the TOML parser's own message, so only the refusal is checked.
    EXPECT_FALSE(UpdateConfig::parse("[update\n"));
    // The explicit length is needed: without it the string would end at the first NUL, and the
    // parser would see an unclosed quote instead.
    EXPECT_FALSE(UpdateConfig::parse(std::string("a = \"\0\"\n", 9))) << "a raw NUL";
}

TEST(UpdateSettings, LoadGivesDefaultsForAMissingFileAndNamesThePathOtherwise) {
    ScratchDir dir;
    // A missing parent folder counts as a missing file too.
    for (const auto& missing : {dir / "none.toml", dir / "no-folder" / "config.toml"}) {
        auto got = UpdateConfig::load(missing);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, UpdateConfig{});
    }

    const auto file = dir / "config.toml";
    write_file(file, "[update]\nauto_check = false\n");
    auto off = UpdateConfig::load(file);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->auto_check);

    write_file(file, "[update\n");
    auto broken = UpdateConfig::load(file);
    ASSERT_FALSE(broken);
    ASSERT_EQ(broken.error().chain().size(), 2u);
    // The outer message tells the stage that failed: "in" for a file that was read but did not
    // parse, "reading" for one that could not be taken in as text. The cause follows it in the
    // chain.
    EXPECT_EQ(broken.error().chain()[0], "in " + file.string());
    EXPECT_FALSE(broken.error().chain()[1].empty()) << "the parser's message";

    // The byte ff is not valid UTF-8, which counts as a failure to read, not to parse.
    write_file(file, "[update]\nsource = \"\xff\"\n");
    auto not_text = UpdateConfig::load(file);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().chain()[0], "reading " + file.string());

    // A folder where the file should be is a read failure, not an absence.
    auto folder = UpdateConfig::load(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain()[0], "reading " + dir.path().string());
}

TEST(UpdateSettings, TheTemplateHasFourteenLinesAndReadsBackAsTheDefaults) {
    const std::string_view text = template_text();
    // The loop below depends on this. Without a final line feed, find would give npos, end + 1
    // would wrap to 0, and the loop would start over for ever.
    ASSERT_TRUE(text.ends_with('\n'));
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        // The views point into the template's own storage. A blank line gives an empty view, since
        // end equals at.
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Must stop the test on a mismatch, because the lines below index up to 13.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "# Velkaron configuration.");
    EXPECT_EQ(lines[2], "[update]");
    EXPECT_EQ(lines[3], "# \"stable\" for releases from `source`; \"dev\" for builds made by");
    EXPECT_TRUE(lines[4].ends_with(" (default source: ~/.local/share/velkaron-dev-releases)."));
    EXPECT_EQ(lines[5], "# Unset: \"dev\" when the installed binary is a development build.");
    // The channel and source lines are commented out, so auto_check on the last line is the only
    // live key.
    EXPECT_EQ(lines[6], "# channel = \"stable\"");
    EXPECT_EQ(lines[8], "# Where `velkaron update` looks for releases: an https:// URL or a local");
    EXPECT_EQ(lines[9], "# directory holding `manifest` and `manifest.sig`.");
    EXPECT_TRUE(lines[10].starts_with("# source = \"https://"));
    EXPECT_EQ(lines[12], "# Let the daemon check for (but never install) new releases.");
    EXPECT_EQ(lines[13], "auto_check = true");
    for (const std::size_t empty : {1u, 7u, 11u}) EXPECT_TRUE(lines[empty].empty()) << empty;

    auto read = UpdateConfig::parse(text);
    ASSERT_TRUE(read) << read.error().message();
    // The live key repeats its default, so a file holding the untouched template must act like no
    // file at all. Changing the default of auto_check means changing the template with it.
    EXPECT_EQ(*read, UpdateConfig{});
}

}  // namespace
}  // namespace velkaron_update::config

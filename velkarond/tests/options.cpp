// The command line of velkarond read as a pure function.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "velkarond/hub/options.hpp"
#include "velkarond/hub/program.hpp"

namespace {

using velkarond::Options;
using velkarond::read_options;
using Mode = Options::Mode;

// EXPECT rather than ASSERT, since ASSERT needs a function returning void. A refusal gives default
// Options but has already failed the test, so it cannot pass as a case that wants defaults.
Options read(std::vector<std::string_view> args) {
    auto r = read_options(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Options{};
}

TEST(DaemonOptions, ReadAsTheTableSays) {
    struct Case {
        std::vector<std::string_view> args;
        Options want;
    };
    // A value option takes the next word whatever it looks like, so "--name --store" names the
    // device "--store" and leaves the mode at Run. The last use wins, and a trailing "--name"
    // clears the earlier "a". An empty listen is kept as set, not treated as absent.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--name"}, {}},
        {{"--name", "a", "--name"}, {}},
        {{"--listen", "1.2.3.4:1", "--listen", "5.6.7.8:2"}, {"5.6.7.8:2", {}, false, Mode::Run}},
        {{"--name", "--store"}, {{}, "--store", false, Mode::Run}},
        {{"--listen", ""}, {"", {}, false, Mode::Run}},
        {{"--no-discovery", "--no-discovery"}, {{}, {}, true, Mode::Run}},
        {{"--store", "--clear"}, {{}, {}, false, Mode::Clear}},
        {{"--clear", "--store"}, {{}, {}, false, Mode::Store}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << c.args.size();
}

TEST(DaemonOptions, OtherWordsStopTheReading) {
    for (std::string_view word : {"--x", "--listen=0.0.0.0:1", "--help", "-h", "--version",
                                  "store", "--Store", ""}) {
        // The bad word stands between two good options: neither the one before nor the one after
        // saves the reading, and the error names the word itself.
        const std::vector<std::string_view> args{"--store", word, "--clear"};
        auto r = read_options(args);
        ASSERT_FALSE(r) << word;
        EXPECT_EQ(r.error().message(), std::string(word) + " is not an option of velkarond");
    }
    // Not valid UTF-8, and refused even in the place of a value.
    const std::vector<std::string_view> bad{"--name", "\xff"};
    EXPECT_FALSE(read_options(bad));
}

TEST(DaemonOptions, ARunFromTheCommandLineNeverMounts) {
    Options o;
    o.listen = "127.0.0.1:0";
    o.no_discovery = true;
    const auto run = velkarond::this_run(o);
    EXPECT_EQ(run.listen, o.listen);
    EXPECT_TRUE(run.no_discovery);
    // Set although `o` says nothing about mounting.
    EXPECT_TRUE(run.no_mount);
    EXPECT_FALSE(run.mount);
    EXPECT_FALSE(run.mdns_port);
    EXPECT_FALSE(run.tcp_only);
}

}  // namespace

/*
 * Checks how the daemon's settings are loaded from a TOML file, written back and turned into the
 * values in force. Saving replaces the whole `daemon` item with a freshly written table and leaves
 * the other bytes of the file as they were, so most cases compare complete file texts before and
 * after. Loading fills absent keys with defaults but refuses values of a wrong type, and a file
 * that can't be parsed is neither loaded nor overwritten. The fixture supplies a made-up
 * environment with its own hostname and passwd files, so the results don't depend on the machine
 * running the tests.
 */
#include "velkarond/hub/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::Env;
using velkarond::cleanup::Keep;
using velkarond::config::Config;

// The table `settings()` writes, with "\n" line ends.
const std::string block =
    "[daemon]\n"
    "name = \"laptop\"\n"
    "listen = \"0.0.0.0:7171\"\n"
    "tcp_only = false\n"
    "mount = \"/home/u/Velkaron\"\n"
    "retention = \"full\"\n"
    "on_demand_budget = 2147483648\n"
    "keep_old = \"30 days\"\n"
    "peers = []\n"
    "pins = []\n"
    "discovery = true\n"
    "port_mapping = true\n"
    "mdns_port = 5353\n"
    "host = false\n"
    "bluetooth = \"off\"\n";

// Steps two places after each insertion, past both the new "\r" and the "\n" it was put before. In
// "a\nb" the break is found at 1, moves to 2, and the search goes on from 3; stepping by one would
// find the same break for ever.
std::string crlf(std::string text) {
    for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2) {
        text.insert(i, "\r");
    }
    return text;
}

// The settings path lies in a temporary folder and doesn't exist at first, so each test decides
// what file, if any, is there.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override { write_file(dir / "hostname", "laptop\n"); }

    // The passwd path points into the scratch folder as well, where no such file exists unless a
    // test writes it.
    Env env() const {
        Env e = Env::with({{"HOME", "/home/u"}});
        e.hostname_file = dir / "hostname";
        e.passwd_file = dir / "passwd";
        return e;
    }
    Config settings() const { return Config::defaults(env()); }

    TempDir dir;
    // Built from `dir`, so it must stay declared after it. The `settings` folder isn't there yet,
    // so saving without an earlier `write_file` also has to create it.
    fs::path file = dir / "settings/config.toml";
};

// A missing file is no error: loading gives the defaults, and saving those must produce exactly
// `block`.
TEST_F(Settings, DefaultsWithoutAFile) {
    const auto loaded = Config::load(file, env());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->name, "laptop");
    EXPECT_EQ(loaded->listen, "0.0.0.0:7171");
    EXPECT_EQ(loaded->mount, fs::path("/home/u/Velkaron"));
    EXPECT_EQ(loaded->on_demand_budget, 2147483648u);
    EXPECT_EQ(loaded->mdns_port, 5353);
    EXPECT_TRUE(loaded->discovery);
    EXPECT_EQ(loaded->bluetooth, "off");

    ASSERT_TRUE(settings().save(file));
    EXPECT_EQ(read_file(file), block);
    // The file may be read and written by its owner alone.
    EXPECT_EQ(mode_of(file), 0600u);
}

// The new table takes the place of the first `daemon` item, and any further ones, such as a later
// `[daemon.keep_old_spaces]`, are cut out. Comments within the item go with it, while those before
// its header or after its last value stay.
TEST_F(Settings, SaveKeepsEveryByteOutsideTheDaemonItem) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Root keys need care, since a key written after a header belongs to that table. With
    // `daemon.name` before `other = 1`, putting the block where the dotted key stood would turn
    // `other` into a daemon setting, so the block goes after the last root key and before
    // `[update]`. A `[y]` or `[z]` inside a multi-line string must not be taken for a header, and
    // a file with CRLF line ends gets the block with CRLF too.
    const std::vector<Case> cases = {
        {"only [update]", "[update]\nchannel = \"dev\"\n", "[update]\nchannel = \"dev\"\n\n" + block},
        {"comments around [daemon]",
         "# top\n\n# about daemon\n[daemon] # mine\nname = \"old\"\n# inside\n"
         "listen = \"1.2.3.4:1\"\n\n# about update\n[update]\nchannel = \"stable\"\n",
         "# top\n\n# about daemon\n" + block + "\n# about update\n[update]\nchannel = \"stable\"\n"},
        {"[daemon.keep_old_spaces] after [update]",
         "[daemon]\nname = \"x\"\n\n[update]\nchannel = \"dev\"\n\n[daemon.keep_old_spaces]\n"
         "aa = \"forever\"\n# end\n",
         block + "\n[update]\nchannel = \"dev\"\n\n# end\n"},
        {"dotted keys at the root",
         "title = \"mine\"\ndaemon.name = \"x\"\n  daemon . host = true\nother = 1\n\n[update]\n"
         "channel = \"dev\"\n",
         "title = \"mine\"\nother = 1\n\n" + block + "\n[update]\nchannel = \"dev\"\n"},
        {"an inline table", "daemon = { name = \"x\", peers = [\"a:1\"] }\n[update]\nchannel = 1\n",
         block + "\n[update]\nchannel = 1\n"},
        {"CRLF", crlf("[update]\nchannel = \"dev\"\n"),
         crlf("[update]\nchannel = \"dev\"\n\n" + block)},
        {"no final line break", "[update]\nchannel = \"dev\"", "[update]\nchannel = \"dev\"\n\n" + block},
        {"an empty file", "", block},
        {"an array of daemon tables", "[[daemon]]\nname = \"a\"\n[[daemon]]\nname = \"b\"\n[update]\nx = 1\n",
         block + "[update]\nx = 1\n"},
        {"values over several lines",
         "[daemon]\npeers = [\n  \"a:1\", # first\n  \"b:2\",\n]\nname = \"\"\"x\n[y]\"\"\"\n"
         "pins = ['''\n[z]''']\n[update]\n",
         block + "[update]\n"},
        {"quoted header keys; daemon under another table is not ours",
         "[ \"daemon\" . 'keep_old_spaces' ]\nab = \"1 day\"\n[other]\ndaemon = 1\n",
         block + "[other]\ndaemon = 1\n"},
        {"a letter after a line-ending backslash", "a = \"\"\"x\\\n  \u00e9\"\"\"\n",
         "a = \"\"\"x\\\n  \u00e9\"\"\"\n\n" + block},
        {"an escaped key", "\"\\u0064aemon\".name = \"x\"\n", block},
        {"daemon-like names are not ours", "daemons = 1\n[daemon2]\nx = 1\n",
         "daemons = 1\n[daemon2]\nx = 1\n\n" + block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.before);
        const auto saved = settings().save(file);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(read_file(file), c.after);
        // Loading the result back shows that the edited text is valid TOML and that the table is
        // found again, wherever it was put.
        const auto back = Config::load(file, env());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(back->same_stored(settings()));
        // Saving again changes nothing.
        ASSERT_TRUE(settings().save(file));
        // The second save finds the block written by the first and must replace it in place,
        // without adding blank lines.
        EXPECT_EQ(read_file(file), c.after);
    }
}

// Each value differs from its default, so a field forgotten in saving or loading would come back
// as the default and fail the comparison.
TEST_F(Settings, EveryFieldRoundTrips) {
    Config c = settings();
    // Quotes, a tab, the DEL character and a non-ASCII letter: the first three need care when
    // written inside a basic TOML string.
    c.name = "Ann's \"laptop\"\t\x7f\u00e9";
    c.listen = "[::]:9000";
    c.tcp_only = true;
    c.mount = std::nullopt;
    c.retention = "on-demand";
    // The largest signed 64-bit integer, which is the upper limit that loading accepts for this
    // key.
    c.on_demand_budget = 9223372036854775807ull;
    c.keep_old = "forever";
    // The first key can stand bare in TOML. The second has a space and a dot and must be quoted,
    // or the dot would split it into two keys.
    c.keep_old_spaces = {{std::string(64, 'a'), "7 days"}, {"odd key.x", "1 day"}};
    c.peers = {"10.0.0.1:7171", "host:1"};
    c.pins = {"docs/a b", "x"};
    c.discovery = false;
    c.port_mapping = false;
    c.mdns_port = 0;
    c.host = true;
    c.bluetooth = "always";
    c.this_run.no_discovery = true;
    ASSERT_TRUE(c.save(file));
    const std::string text = read_file(file);
    // No mount is stored as an empty string. Leaving the key out would bring back the default
    // folder at the next load.
    EXPECT_NE(text.find("mount = \"\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n[daemon.keep_old_spaces]\n" + std::string(64, 'a') + " = \"7 days\"\n"
                        "\"odd key.x\" = \"1 day\"\n"),
              std::string::npos);
    // What holds for this run alone must not reach the file, or a one-time option would become
    // permanent.
    EXPECT_EQ(text.find("no_discovery"), std::string::npos);
    const auto back = Config::load(file, env());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->same_stored(c));
    EXPECT_FALSE(back->this_run.no_discovery);
    EXPECT_EQ(back->mount, std::nullopt);
}

// A key the code doesn't know doesn't stop loading, but the value isn't remembered, so the next
// save writes the table without it. `listen` is absent here and takes its default.
TEST_F(Settings, UnknownKeysAreIgnoredThenDropped) {
    write_file(file, "[daemon]\nname = \"x\"\nfrom_the_future = [1, 2]\n");
    const auto loaded = Config::load(file, env());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->name, "x");
    EXPECT_EQ(loaded->listen, "0.0.0.0:7171");
    ASSERT_TRUE(loaded->save(file));
    EXPECT_EQ(read_file(file).find("from_the_future"), std::string::npos);
}

TEST_F(Settings, LoadRefusals) {
    struct Case {
        std::string text;
        std::string error;  // after "[daemon] in <path> is not valid: "
    };
    // A wrong type or range is refused with the key named, rather than replaced quietly by the
    // default. For the port, 65535 is the last value allowed and 65536 is refused.
    const std::vector<Case> cases = {
        {"[daemon]\nname = 5\n", "`name` must be a string, not an integer"},
        {"daemon = 5\n", "`daemon` must be a table, not an integer"},
        {"[daemon]\ntcp_only = \"yes\"\n", "`tcp_only` must be a boolean, not a string"},
        {"[daemon]\nmdns_port = 65536\n", "`mdns_port` must be from 0 to 65535, not 65536"},
        {"[daemon]\nmdns_port = 1.5\n", "`mdns_port` must be an integer, not a floating-point number"},
        {"[daemon]\non_demand_budget = -1\n",
         "`on_demand_budget` must be from 0 to 9223372036854775807, not -1"},
        {"[daemon]\npeers = [\"a:1\", 2]\n", "`peers` must hold only strings, not an integer"},
        {"[daemon]\npins = \"a\"\n", "`pins` must be an array of strings, not a string"},
        {"[daemon]\nkeep_old_spaces = 3\n", "`keep_old_spaces` must be a table of strings, not an integer"},
        {"[daemon.keep_old_spaces]\nab = 3\n", "`keep_old_spaces` must hold only strings, not an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        const auto loaded = Config::load(file, env());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "[daemon] in " + file.string() + " is not valid: " + c.error);
        // A refused load must leave the user's text as it was, so that it can be corrected by
        // hand.
        EXPECT_EQ(read_file(file), c.text);
    }
}

// Saving has to parse the old file to know which bytes to keep. When that fails it must give up
// before writing, because it can't tell the daemon item from the rest.
TEST_F(Settings, RefusedSavesLeaveTheFileUntouched) {
    // The length 5 is given because the text holds a NUL, at which a plain string literal would
    // end. The last two have a carriage return without a line feed and an unescaped DEL, neither
    // of which TOML allows.
    for (const std::string& broken : {std::string("[update]\nchannel = \"dev\"\n[daemon\nname = 1\n"),
                                     std::string("[[[e = \"ada"), std::string("[\0x]\n", 5),
                                     std::string("a = 1\rb = 2\n"), std::string("a = \"\x7f\"\n")}) {
        SCOPED_TRACE(broken);
        write_file(file, broken);
        const auto loaded = Config::load(file, env());
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().message().starts_with(file.string() + " is not valid TOML: "));
        const auto saved = settings().save(file);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().message().starts_with(file.string() + " is not valid TOML: "));
        EXPECT_TRUE(saved.error().message().ends_with(". Nothing was changed."));
        EXPECT_EQ(read_file(file), broken);
    }

    write_file(file, "[update]\n");
    Config big = settings();
    // This is 2^63, one more than a signed 64-bit integer holds. It fits the unsigned field but
    // could not be loaded again, so the save is refused.
    big.on_demand_budget = 9223372036854775808ull;
    const auto too_big = big.save(file);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().message().find("`on_demand_budget` 9223372036854775808"), std::string::npos);
    EXPECT_EQ(read_file(file), "[update]\n");

    Config bad_text = settings();
    // A lone 0xff byte is not UTF-8, which TOML text has to be.
    bad_text.name = "\xff";
    EXPECT_FALSE(bad_text.save(file));
    EXPECT_EQ(read_file(file), "[update]\n");

    // Bad encoding in the file gets a message of its own, apart from the one for invalid TOML, and
    // blocks saving in the same way.
    write_file(file, "name = \"\xff\"\n");
    const auto not_utf8 = Config::load(file, env());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "cannot read " + file.string() + ": the file is not UTF-8 text");
    EXPECT_FALSE(settings().save(file));
    EXPECT_EQ(read_file(file), "name = \"\xff\"\n");
}

// A space's own entry comes first, then `keep_old`, then 30 days. A text that can't be read as a
// rule is passed over for the next step instead of causing an error.
TEST_F(Settings, MountAndKeepRules) {
    Config c = settings();
    EXPECT_EQ(c.mount_here(), fs::path("/home/u/Velkaron"));
    // The option for this run wins over the stored folder, which itself stays set.
    c.this_run.no_mount = true;
    EXPECT_EQ(c.mount_here(), std::nullopt);

    std::array<std::uint8_t, 32> space{};
    space[0] = 0xab;
    // The first byte 0xab gives "ab" and the 31 zero bytes give 62 zeros, 64 digits in all.
    const std::string hex = "ab" + std::string(62, '0');
    EXPECT_EQ(c.keep_for(space), Keep::days(30));
    c.keep_old = "forever";
    EXPECT_EQ(c.keep_for(space), Keep::forever());
    c.keep_old_spaces[hex] = "7 days";
    EXPECT_EQ(c.keep_for(space), Keep::days(7));
    // With "soon" unreadable the rule falls back to `keep_old`, still "forever" here. Once that
    // becomes "later", both fail and 30 days remain.
    c.keep_old_spaces[hex] = "soon";
    EXPECT_EQ(c.keep_for(space), Keep::forever());
    c.keep_old = "later";
    EXPECT_EQ(c.keep_for(space), Keep::days(30));
    c.keep_old_spaces.clear();
    // If this key matched, the result would be 1 day. As it doesn't, and `keep_old` is still
    // "later", the answer is 30 days.
    c.keep_old_spaces["AB" + std::string(62, '0')] = "1 day";  // keys are lower-case hex
    EXPECT_EQ(c.keep_for(space), Keep::days(30));
}

// The hostname file is asked first, then COMPUTERNAME, then the fixed text. A source that is
// missing, blank after trimming or not UTF-8 is passed over for the next.
TEST_F(Settings, DefaultName) {
    struct Case {
        const char* hostname;  // nullptr: no file
        std::map<std::string, std::string> vars;
        std::string name;
    };
    const std::vector<Case> cases = {
        {" box \n", {{"COMPUTERNAME", "PC"}}, "box"},
        {"\n", {{"COMPUTERNAME", "  PC  "}}, "PC"},
        {nullptr, {{"COMPUTERNAME", "PC"}}, "PC"},
        {"\n", {{"COMPUTERNAME", " "}}, "this device"},
        {"\xff\n", {{"COMPUTERNAME", "\xff"}}, "this device"},
        {nullptr, {}, "this device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `SetUp` has written a hostname, and so may the case before, so it is removed for the
        // cases that want no file.
        fs::remove(dir / "hostname");
        if (c.hostname != nullptr) write_file(dir / "hostname", c.hostname);
        Env e = Env::with(c.vars);
        e.hostname_file = dir / "hostname";
        EXPECT_EQ(velkarond::config::default_name(e), c.name);
    }
}

// The login name comes from the first usable variable and is looked up in the passwd file. The
// fifth field, cut at its first comma and trimmed, gives the person; if it is empty, or the line
// is too short to have one, the login name is used. The first of two lines for one login wins, and
// a last line without home, shell or line break is still read. With no login at all the device
// name is the answer.
TEST_F(Settings, DefaultPerson) {
    write_file(dir / "passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "short:x\n"
               "ann:x:1000:1000: Ann Smith ,Room 12,,:/home/ann:/bin/sh\r\n"
               "bob:x:1001:1001::/home/bob:/bin/sh\n"
               "ann:x:1002:1002:Second Ann:/home/ann2:/bin/sh\n"
               "eve:x:1003:1003:Eve");
    struct Case {
        std::map<std::string, std::string> vars;
        std::string person;
    };
    const std::vector<Case> cases = {
        {{{"USER", "ann"}}, "Ann Smith"},
        {{{"USER", " bob "}}, "bob"},
        {{{"USER", "  "}, {"USERNAME", "ann"}}, "Ann Smith"},
        {{{"USER", "\xff"}, {"LOGNAME", "eve"}}, "Eve"},
        {{{"LOGNAME", "carl"}}, "carl"},
        {{{"USER", "short"}}, "short"},
        {{}, "laptop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.person);
        Env e = Env::with(c.vars);
        e.hostname_file = dir / "hostname";
        e.passwd_file = dir / "passwd";
        EXPECT_EQ(velkarond::config::default_person(e), c.person);
    }
    // A passwd file that can't be opened is no error either: the login name serves as the person.
    Env no_passwd = Env::with({{"USER", "ann"}});
    no_passwd.passwd_file = dir / "missing";
    EXPECT_EQ(velkarond::config::default_person(no_passwd), "ann");
}

}  // namespace

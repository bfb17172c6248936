// Remembered resolved addresses: fresh answers kept (and the file left alone
// when nothing changed), old answers used when a name does not resolve, at
// most 256 names, a damaged file taken as empty; and lookups of literals and
// of names this machine resolves by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "velkarond/peers/resolved.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::SocketAddr;
using velkarond::resolved::Resolved;
namespace resolved = velkarond::resolved;
using Addrs = std::vector<SocketAddr>;

// Drives the remembered-address store through a real file. A fixture test hands remembered a name,
// the result of a lookup and a time, then checks the returned list and reads the file back, either
// parsed through stored or as raw bytes. The order of calls inside a test matters, because each
// call starts from the file the one before it left. The last test uses no file and runs lookup
// itself on a runtime.
const SocketAddr a = SocketAddr::v4(198, 51, 100, 7, 7171);
const SocketAddr b = *velkarond::parse_socket_addr("[2001:db8::1]:7171");

// Seconds since the clock's epoch, the unit the file keeps: an answer given at(100) is stored with
// the time 100.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds);
}

class PeersResolved : public ::testing::Test {
  protected:
    // A file that does not parse becomes one entry named "unreadable", which equals none of the
    // expected maps, so the comparison fails and prints it instead of throwing.
    resolved::Answers stored() {
        return resolved::parse(read_file(file)).value_or(resolved::Answers{{"unreadable", {}}});
    }

    TempDir dir;
    // Must stay below dir: members are initialised in order of declaration and this one reads dir.
    fs::path file = dir / "resolved.json";
};

TEST_F(PeersResolved, FreshAnswersAreKeptAndUnchangedOnesLeaveTheFileAlone) {
    EXPECT_EQ(resolved::remembered(file, "peer.example:7171", Addrs{a, b}, at(100)), (Addrs{a, b}));
    EXPECT_EQ(stored(), (resolved::Answers{{"peer.example:7171", Resolved{{a, b}, 100}}}));
    const std::string before = read_file(file);
    // Pins the written layout as well as the values: two spaces per level and one address per
    // line.
    EXPECT_NE(before.find("\n  \"peer.example:7171\": {\n    \"addrs\": [\n      \"198.51.100.7:7171\",\n"),
              std::string::npos)
        << before;

    // The same addresses: the file stays byte for byte, `at` is not refreshed.
    EXPECT_EQ(resolved::remembered(file, "peer.example:7171", Addrs{a, b}, at(200)), (Addrs{a, b}));
    EXPECT_EQ(read_file(file), before);
    // Another order is another answer.
    EXPECT_EQ(resolved::remembered(file, "peer.example:7171", Addrs{b, a}, at(300)), (Addrs{b, a}));
    EXPECT_EQ(stored(), (resolved::Answers{{"peer.example:7171", Resolved{{b, a}, 300}}}));
}

TEST_F(PeersResolved, WithoutAnAnswerWhatTheNameGaveBefore) {
    (void)resolved::remembered(file, "two:7171", Addrs{a, b}, at(1));
    const std::string before = read_file(file);
    // A failed lookup (nullopt) and one that gave an empty list must behave alike: a known name
    // gives its old addresses, an unknown one gives none, and neither writes to the file.
    for (const auto& none : {std::optional<Addrs>{}, std::optional<Addrs>{Addrs{}}}) {
        EXPECT_EQ(resolved::remembered(file, "two:7171", none, at(5)), (Addrs{a, b}));
        EXPECT_EQ(resolved::remembered(file, "never:7171", none, at(5)), Addrs{});
    }
    EXPECT_EQ(read_file(file), before);
    // A name remembered with no addresses gives nothing.
    write_file(file, R"({"empty:1": {"addrs": [], "at": 4}})");
    EXPECT_EQ(resolved::remembered(file, "empty:1", std::nullopt, at(5)), Addrs{});
}

TEST_F(PeersResolved, AtMost256NamesTheOldestDroppedFirst) {
    resolved::Answers full;
    for (int i = 0; i < 256; ++i) {
        // Names start at n1000 so that text order equals number order. The first two share the
        // time 5 and the rest run from 12 to 265, so only the name can decide which of the two
        // oldest goes.
        full["n" + std::to_string(1000 + i) + ":1"] = Resolved{{a}, static_cast<std::uint64_t>(i < 2 ? 5 : 10 + i)};
    }
    write_file(file, resolved::encode(full));
    EXPECT_EQ(resolved::remembered(file, "new:1", Addrs{b}, at(9999)), Addrs{b});
    auto kept = stored();
    EXPECT_EQ(kept.size(), 256u);
    EXPECT_TRUE(kept.contains("new:1"));
    // Of the two oldest, the first text goes.
    EXPECT_FALSE(kept.contains("n1000:1"));
    EXPECT_TRUE(kept.contains("n1001:1"));

    // A file of more than 256 names is cut down by the next answer, even an
    // unchanged one.
    full["n2000:1"] = Resolved{{a}, 1};
    // The file now holds 258 names, so two must go. The stored answer for new:1 is already {b},
    // yet its time 2 would make it the second to be dropped; it stays because it is given the time
    // 9999 before the cut.
    full["new:1"] = Resolved{{b}, 2};
    write_file(file, resolved::encode(full));
    EXPECT_EQ(resolved::remembered(file, "new:1", Addrs{b}, at(9999)), Addrs{b});
    kept = stored();
    EXPECT_EQ(kept.size(), 256u);
    EXPECT_FALSE(kept.contains("n2000:1"));
    EXPECT_EQ(kept.at("new:1").at, 9999u);
}

TEST_F(PeersResolved, DamagedFilesReadAsEmpty) {
    // In turn: no JSON at all, a missing time, a name where an address literal belongs, a negative
    // time, a fractional time, and an array at the top. One bad entry is enough to refuse the
    // whole file.
    for (const std::string& damaged : {std::string("not json"), std::string(R"({"x:1": {"addrs": ["1.2.3.4:1"]}})"),
                                       std::string(R"({"x:1": {"addrs": ["somewhere:1"], "at": 1}})"),
                                       std::string(R"({"x:1": {"addrs": ["1.2.3.4:1"], "at": -1}})"),
                                       std::string(R"({"x:1": {"addrs": ["1.2.3.4:1"], "at": 1.5}})"),
                                       std::string(R"(["x:1"])")}) {
        SCOPED_TRACE(damaged);
        EXPECT_FALSE(resolved::parse(damaged));
        write_file(file, damaged);
        EXPECT_EQ(resolved::remembered(file, "x:1", std::nullopt, at(1)), Addrs{});
        // Finding nothing leaves the damaged bytes in place; it takes a fresh answer, as in the
        // next call, to replace them.
        EXPECT_EQ(read_file(file), damaged);
        EXPECT_EQ(resolved::remembered(file, "y:1", Addrs{a}, at(7)), Addrs{a});
        EXPECT_EQ(stored(), (resolved::Answers{{"y:1", Resolved{{a}, 7}}}));
    }
}

TEST(PeersResolvedLookup, LiteralsAtOnceAndLocalNamesThroughTheResolver) {
    velkaron_platform::runtime::Runtime runtime{2, "resolve-test"};
    auto look = [&](std::string text) { return runtime.handle().block_on(resolved::lookup(std::move(text))); };
    EXPECT_EQ(look("127.0.0.1:7171"), Addrs{SocketAddr::v4(127, 0, 0, 1, 7171)});
    EXPECT_EQ(look("[::1]:9"), Addrs{*velkarond::parse_socket_addr("[::1]:9")});

    auto local = look("localhost:7171");
    ASSERT_TRUE(local);
    ASSERT_FALSE(local->empty());
    for (const SocketAddr& addr : *local) {
        EXPECT_EQ(addr.port, 7171);
        const bool loopback = addr.v6 ? addr == *velkarond::parse_socket_addr("[::1]:7171") : addr.ip[0] == 127;
        EXPECT_TRUE(loopback) << addr.debug();
    }
    // No port, an empty port, one above 65535, an empty host, and digits followed by a letter.
    for (const char* refused : {"localhost", "localhost:", "localhost:70000", ":7171", "localhost:7x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(look(refused));
    }
    runtime.shutdown(2000ms);
}

}  // namespace

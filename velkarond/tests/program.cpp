// The built velkarond run as a child process on a scratch home: its
// options, its first start and orderly stops, the data-directory lock and
// the listening-port fallback. Everything stays on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/format.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interface/typed/message.hpp"
#include "velkarond/hub/link_state.hpp"
#include "velkarond/hub/lock.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/program_child.hpp"

namespace {

using namespace program_child;

// Starts the built program on a home of its own and judges it from outside: exit status, both
// output streams, and the files it leaves. A daemon runs until it is signalled, so a test first
// waits for its started line, then sends the signal, and only then asks for the exit status.
// Children in one test share the home, so later starts see what earlier ones wrote. Facts that may
// come true a little after a start are polled for, up to a time limit.
template <class P>
bool program_eventually(P pred, std::chrono::seconds limit = 30s) {
    const auto end = Clock::now() + limit;
    // The condition is tried before the clock is read, so it is checked at least once and a late
    // success still counts.
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class DaemonProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body, so a missing
        // binary gives one clear message instead of many failed starts.
        ASSERT_TRUE(fs::is_regular_file(program())) << program();
        write_file(home / "config.toml", quiet_config);
    }
    Child start(std::vector<std::string> args, const std::string& tag) {
        return Child(args, home, logs.path(), tag);
    }

    TempDir scratch;
    // The children's logs are kept apart from the home, so tests that look at the home see only
    // their own files and the program's.
    TempDir logs;
    // One level below scratch, which lets a test name a sibling directory that does not exist yet.
    // It must follow scratch, whose path it reads.
    fs::path home = scratch / "home";
};

TEST_F(DaemonProgram, WordsThatAreNotOptionsAreRefusedBeforeAnythingIsMade) {
    const fs::path untouched = scratch / "never";
    for (const std::string word : {"--x", "--listen=127.0.0.1:7171", "--help", "--version"}) {
        // The valid --store comes first, so a refusal shows that the later word is checked before
        // the mode is carried out. A listen address joined with = is refused too, since the option
        // takes its value as a separate word.
        Child child({"--store", word}, untouched, logs.path(), "refused");
        EXPECT_EQ(child.exit_status(), 1) << word;
        EXPECT_EQ(child.err(), "Error: " + word + " is not an option of velkarond\n");
        EXPECT_EQ(child.out(), "");
        EXPECT_FALSE(fs::exists(untouched)) << word;
    }
}

TEST_F(DaemonProgram, OneShotModesAnswerWithOneReplyAndStartNothing) {
    for (const std::string mode : {"--clear"}) {
        auto child = start({mode}, "oneshot");
        EXPECT_EQ(child.exit_status(), 1) << mode;
        // A refusal is still a reply on standard output. It is an encoded record, so the sentence
        // is searched for inside it and no newline follows.
        const std::string reply = child.out();
        EXPECT_NE(reply.find("There is no Velkaron data here that this version cannot read."), std::string::npos)
            << mode;
        EXPECT_FALSE(reply.ends_with("\n"));
        EXPECT_FALSE(fs::exists(home / "lock"));
        EXPECT_FALSE(fs::exists(home / "device.key"));
    }
}

TEST_F(DaemonProgram, StoreReportsTheMarkerAndWhatIsHeld) {
    // The clear test below shows that this version reads format 2, so 3 is data written by a later
    // one.
    write_file(home / "format", "3\n");
    write_file(home / "identity.log", "x");
    auto child = start({"--store"}, "store");
    EXPECT_EQ(child.exit_status(), 0) << child.err();
    const std::string out = child.out();
    const std::vector<std::uint8_t> bytes(out.begin(), out.end());
    // The child must print exactly the bytes that the library function gives for the same home
    // when called in this process.
    EXPECT_EQ(bytes, velkarond::format::report(home));
    auto reply = velkaron_interface::typed::read_reply_into<velkaron_interface::table::StoreReply>("--store", bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->store, "other");
    EXPECT_EQ(reply->written_by, "later");
    EXPECT_TRUE(reply->holds.identity);
    EXPECT_TRUE(reply->holds.other);
    EXPECT_FALSE(fs::exists(home / "lock"));
}

TEST_F(DaemonProgram, StartsStopsInOrderAndKeepsASecondStartOff) {
    std::error_code ec;
    // Replaces the quiet settings from SetUp with a file that has no [daemon] table, so the first
    // start has something to add.
    fs::remove(home / "config.toml", ec);
    write_file(home / "config.toml", "[update]\nauto_check = false\n");
    {
        // Port 0 lets the system pick a free port, so the test cannot collide with a daemon
        // already on this machine.
        auto first = start({"--listen", "127.0.0.1:0", "--no-discovery"}, "first");
        ASSERT_TRUE(first.shows("daemon started: data in " + home.string())) << first.err();
        EXPECT_NE(first.err().find("listening on 127.0.0.1:"), std::string::npos);
        // Written at the first start: the settings (their [daemon] table was
        // missing, and the rest kept), the keys and the counters.
        const std::string config = read_file(home / "config.toml");
        EXPECT_NE(config.find("[daemon]"), std::string::npos);
        EXPECT_NE(config.find("auto_check = false"), std::string::npos);
        // The child was started with --no-discovery, yet the file says true: the option holds for
        // that run and is not saved.
        EXPECT_NE(config.find("discovery = true"), std::string::npos) << "kept out of the file";
        EXPECT_TRUE(fs::exists(home / "device.key"));
        // Polled because the link file may appear after the started line, while the keys are
        // checked at once.
        ASSERT_TRUE(program_eventually([&] { return fs::exists(home / "link.json"); }));
        EXPECT_TRUE(velkarond::daemon::parse_link_state(read_file(home / "link.json")));

        const auto asked = Clock::now();
        auto second = start({"--listen", "127.0.0.1:0", "--no-discovery"}, "second");
        EXPECT_EQ(second.exit_status(), 1);
        // The second start does not give up at once; the lower bound shows that it waits before it
        // reports the running daemon.
        EXPECT_GE(Clock::now() - asked, 1900ms);
        EXPECT_EQ(second.err(), "Error: Velkaron is already running on " + home.string() +
                                    ". Nothing was changed.\n");

        first.signal(SIGINT);
        EXPECT_EQ(first.exit_status(), 0) << first.err();
        const std::string said = first.err();
        const auto interrupted = said.find("interrupted");
        ASSERT_NE(interrupted, std::string::npos) << said;
        // The search starts at the interruption, so a "stopped" printed earlier would not pass.
        EXPECT_NE(said.find("stopped", interrupted), std::string::npos) << said;
    }
    // The table is there and the overrides change nothing: not rewritten (a
    // rewrite would space the listen line as it writes it).
    std::string config = read_file(home / "config.toml");
    // The listen address is saved as it was given, with port 0, and not with the port the system
    // chose. That is why the next start, given the same option, finds nothing to change.
    const std::string spaced = "listen = \"127.0.0.1:0\"";
    ASSERT_NE(config.find(spaced), std::string::npos) << config;
    config.replace(config.find(spaced), spaced.size(), "listen=\"127.0.0.1:0\"");
    write_file(home / "config.toml", config);
    const std::string before = read_file(home / "config.toml");
    auto again = start({"--listen", "127.0.0.1:0", "--no-discovery"}, "again");
    ASSERT_TRUE(again.shows("daemon started")) << again.err();
    EXPECT_EQ(read_file(home / "config.toml"), before);
    again.signal(SIGTERM);
    EXPECT_EQ(again.exit_status(), 0) << again.err();
    EXPECT_NE(again.err().find("terminated"), std::string::npos);
    EXPECT_NE(again.err().find("stopped"), std::string::npos);
}

// The status and text of a one-shot mode's refusal; status 0 when the
// output is not one.
std::pair<std::uint64_t, std::string> refusal(const std::string& out) {
    const std::vector<std::uint8_t> bytes(out.begin(), out.end());
    auto r = velkaron_interface::typed::reply_record(bytes);
    // Both results that are not refusals use status 0, which no expected refusal has, and
    // different texts, so a failed comparison tells which one happened.
    if (r) return {0, "a success"};
    if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&r.error())) return {f->status, f->message};
    return {0, "not a reply"};
}

// --clear looks for a daemon on the data before anything else: one that
// answers on its control socket, or the data-directory lock held by any
// process, refuses it and changes nothing.
TEST_F(DaemonProgram, ClearIsRefusedWhileADaemonRunsOrTheLockIsHeld) {
    const std::pair<std::uint64_t, std::string> running{
        1, "Velkaron is running on this data. Stop it first. Nothing was changed."};
    // What clearing would take, and the daemon itself leaves alone.
    const auto files = [&] {
        std::vector<std::string> out;
        for (const char* name : {"device.key", "config.toml", "lock"}) {
            // A missing file gets its own mark, so a file that appears or vanishes shows up as
            // well as one whose content changes.
            out.push_back(fs::exists(home / name) ? read_file(home / name) : "<none>");
        }
        return out;
    };
    {
        auto daemon = start({"--listen", "127.0.0.1:0", "--no-discovery"}, "daemon");
        // Clearing may start only after this line; before it, the daemon might not yet hold the
        // lock or answer on its socket, and the refusal would depend on timing.
        ASSERT_TRUE(daemon.shows("daemon started")) << daemon.err();
        const auto before = files();
        auto clear = start({"--clear"}, "clear");
        EXPECT_EQ(clear.exit_status(), 1);
        EXPECT_EQ(refusal(clear.out()), running);
        EXPECT_EQ(clear.err(), "");
        EXPECT_EQ(files(), before);
        // The daemon has to be gone before the next part, which takes the same lock in this
        // process.
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.exit_status(), 0) << daemon.err();
    }
    // No daemon, only its lock held (here, by this process).
    auto lock = velkarond::lock::take_now(velkarond::paths::Paths::inside(home));
    ASSERT_TRUE(lock);
    const auto before = files();
    auto clear = start({"--clear"}, "held");
    EXPECT_EQ(clear.exit_status(), 1);
    EXPECT_EQ(refusal(clear.out()), running);
    EXPECT_EQ(files(), before);
}

// Data another store format wrote goes, the lock last, with an empty reply;
// data this version reads is refused and stays.
TEST_F(DaemonProgram, ClearRemovesOnlyDataOfAnotherFormat) {
    for (const char* name : {"device.key", "identity.log", "spaces/s/entries.log", "link.json", "notes.txt"}) {
        write_file(home / name, "x");
    }
    write_file(home / "format", "2\n");
    auto refused = start({"--clear"}, "current");
    EXPECT_EQ(refused.exit_status(), 1);
    EXPECT_EQ(refusal(refused.out()),
              (std::pair<std::uint64_t, std::string>{
                  1, "This version can read the Velkaron data here, so it is not removed this way. `velkaron clear` "
                     "removes it, and asks first. Nothing was changed."}));
    EXPECT_TRUE(fs::exists(home / "device.key"));

    // The files are the same as before and only the marker differs, so the marker alone turns the
    // refusal into a removal.
    write_file(home / "format", "1\n");
    auto cleared = start({"--clear"}, "other");
    EXPECT_EQ(cleared.exit_status(), 0) << cleared.err();
    const std::string out = cleared.out();
    const std::vector<std::uint8_t> bytes(out.begin(), out.end());
    EXPECT_TRUE(velkaron_interface::typed::read_reply_into<velkaron_interface::table::Done>("--clear", bytes));
    // The spaces directory goes as a whole, and not even the lock file is left behind. The
    // unrelated notes.txt stays, so the home itself is not simply deleted.
    for (const char* name : {"format", "device.key", "identity.log", "spaces", "link.json", "lock"}) {
        EXPECT_FALSE(fs::exists(home / name)) << name;
    }
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
}

// A UDP socket on a loopback port that the test keeps for itself.
class HeldPort {
  public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroed, so the port is 0 and bind picks any free one; getsockname then reads back which
        // it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Goes in as the size of the buffer and comes back as the size of the address, so it must
        // be set before the call.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The port stays in use for as long as the object lives, so a test keeps it until its children
    // have finished.
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(DaemonProgram, AConfiguredPortInUseMovesOnUnlessTheListenAddressIsGiven) {
    HeldPort held;
    const std::string address = "127.0.0.1:" + std::to_string(held.port());
    write_file(home / "config.toml",
               "[daemon]\nlisten = \"" + address + "\"\nport_mapping = false\n\n[update]\nauto_check = false\n");
    {
        // No --listen here, so the address comes only from the settings file and the daemon may
        // move to another port.
        auto moved = start({"--no-discovery"}, "moved");
        ASSERT_TRUE(moved.shows("daemon started")) << moved.err();
        EXPECT_NE(moved.err().find("port " + std::to_string(held.port()) +
                                   " is in use; listening on 127.0.0.1:"),
                  std::string::npos)
            << moved.err();
        const std::string config = read_file(home / "config.toml");
        // The closing quote is part of the search: if the held port were 4000, a new port 40001
        // would otherwise look like the old address.
        EXPECT_EQ(config.find(address + "\""), std::string::npos) << config;
        EXPECT_NE(config.find("listen = \"127.0.0.1:"), std::string::npos) << config;
        moved.signal(SIGINT);
        EXPECT_EQ(moved.exit_status(), 0);
    }
    // The settings file now names a port that worked, but the address on the command line wins and
    // is binding: the start fails instead of moving on. The socket in held still occupies the
    // port.
    auto fixed = start({"--listen", address, "--no-discovery"}, "fixed");
    EXPECT_EQ(fixed.exit_status(), 1);
    EXPECT_EQ(fixed.err(), "Error: cannot listen on " + address + ": another program uses port " +
                               std::to_string(held.port()) +
                               ", perhaps another person's Velkaron on this machine. Choose "
                               "another port: set `listen = \"0.0.0.0:PORT\"` under [daemon] in " +
                               (home / "config.toml").string() +
                               " and start again (or, by hand, `velkaron daemon --listen "
                               "0.0.0.0:PORT`).\n");
}

}  // namespace

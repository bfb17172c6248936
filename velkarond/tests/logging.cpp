/*
 * Follows logging from the environment to the bytes in a file: which variable supplies the filter
 * text, what level that filter gives a module, where plan_logging sends lines, and how LogFile
 * moves a full file aside. The filter tests are tables of plain values and touch no files.
 * LogDestination logs through the sink that plan_logging built and reads the result back from a
 * temporary directory. LogRollover drives LogFile directly, opening it before the first write, and
 * compares its counters with the files on disk.
 */
#include "velkarond/hub/logging.hpp"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velkarond/hub/log_file.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::Env;
using velkarond::LogFile;
using velkarond::LogFilter;
using velkarond::LogSetup;
using Level = spdlog::level::level_enum;

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool shaped(std::string_view text, std::string_view pattern) {
    // The loop indexes `pattern` by positions in `text`, so unequal lengths must be ruled out
    // first.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A '9' accepts every digit, so a pattern cannot demand a literal 9; all other characters
        // must match exactly.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

TEST(LogFilterText, WhichVariableDecides) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string filter;
    };
    // VELKARON_LOG wins over SPDLOG_LEVEL whenever it is usable. The byte 0xff never occurs in
    // UTF-8, and a variable holding it is passed over as if unset; with no usable variable the
    // text is "info".
    const std::vector<Case> cases = {
        {{{"VELKARON_LOG", "debug"}, {"SPDLOG_LEVEL", "error"}}, "debug"},
        {{{"SPDLOG_LEVEL", "warn"}}, "warn"},
        {{}, "info"},
        {{{"VELKARON_LOG", ""}, {"SPDLOG_LEVEL", "error"}}, ""},
        {{{"VELKARON_LOG", "\xff"}, {"SPDLOG_LEVEL", "error"}}, "error"},
        {{{"VELKARON_LOG", "\xff"}, {"SPDLOG_LEVEL", "\xfe"}}, "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(velkarond::filter_text(Env::with(c.vars)), c.filter);
    }
    // Debug events pass with VELKARON_LOG=debug whatever the general variable says.
    const auto filter = LogFilter::parse(
        velkarond::filter_text(Env::with({{"VELKARON_LOG", "debug"}, {"SPDLOG_LEVEL", "error"}})));
    EXPECT_EQ(filter.level_for("velkarond::peers"), Level::debug);
    EXPECT_EQ(LogFilter::parse(velkarond::filter_text(Env::with({}))).level_for("velkarond"), Level::info);
}

TEST(LogFilterText, Directives) {
    struct Case {
        std::string filter;
        std::string module;
        Level level;
    };
    // A bare level is the default, and the last one given counts: "error,info" yields info. A
    // named directive covers its module and whatever follows a "::", so velkarond::peers reaches
    // velkarond::peers::dial but not velkarond::peerset. The longest matching name wins in either
    // order, a name without a level means trace, and with no match and no default the module is
    // off. Malformed pieces are dropped without spoiling the rest. The digits are not spdlog's
    // enum values, where trace is 0.
    const std::vector<Case> cases = {
        {"info", "velkarond::paths", Level::info},
        {"DEBUG", "velkarond::paths", Level::debug},
        {"5", "x", Level::trace},
        {"0", "x", Level::off},
        {"", "velkarond::paths", Level::off},
        {"velkarond::peers=debug", "velkarond::paths", Level::off},
        {"warn,velkarond::peers=debug", "velkarond::peers", Level::debug},
        {"warn,velkarond::peers=debug", "velkarond::peers::dial", Level::debug},
        {"warn,velkarond::peers=debug", "velkarond::peerset", Level::warn},
        {"warn,velkarond::peers=debug", "velkarond", Level::warn},
        {"velkarond=error, velkarond::hub=trace", "velkarond::hub::x", Level::trace},
        {"velkarond::hub=trace,velkarond=error", "velkarond::hub", Level::trace},
        {"velkarond::hub=trace,velkarond=error", "velkarond::core", Level::err},
        {"velkarond::hub", "velkarond::hub", Level::trace},
        {"info,velkarond=loud,=debug,[span]=debug", "velkarond", Level::info},
        {"error,info", "x", Level::info},
        {" , warn ,, ", "x", Level::warn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " / " + c.module);
        EXPECT_EQ(LogFilter::parse(c.filter).level_for(c.module), c.level);
    }
}

class LogDestination : public ::testing::Test {
  protected:
    static void log_through(const LogSetup& setup) {
        spdlog::logger log("velkarond::hub::test", setup.sink);
        // The logger's own level would drop lines before the sink sees them, so it is opened
        // fully.
        log.set_level(Level::trace);
        log.info("hello {}", "there");
    }
    TempDir dir;
};

TEST_F(LogDestination, FileInAMissingDirectory) {
    const fs::path file = dir / "logs/deeper/velkarond.log";
    // JOURNAL_STREAM is set too, to show that a usable file takes precedence over the journal.
    const LogSetup setup =
        velkarond::plan_logging(Env::with({{"VELKARON_LOG_FILE", file.string()}, {"JOURNAL_STREAM", "8:1"}}));
    EXPECT_EQ(setup.destination, LogSetup::Destination::File);
    log_through(setup);
    // `setup` still holds the sink and nothing has flushed it, so the line must be in the file as
    // soon as the log call returns.
    const std::string text = read_file(file);
    // Full format with a time stamp, no module path.
    EXPECT_TRUE(shaped(text, "9999-99-99T99:99:99.999999Z info    hello there\n")) << text;
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(LogDestination, StandardErrorWhenTheFileCannotBeOpened) {
    fs::create_directories(dir / "a-directory");
    // A directory cannot be opened for writing, which makes the file fail even when the tests run
    // as root.
    const auto plain = velkarond::plan_logging(Env::with({{"VELKARON_LOG_FILE", (dir / "a-directory").string()}}));
    EXPECT_EQ(plain.destination, LogSetup::Destination::Stderr);
    const auto journal = velkarond::plan_logging(
        Env::with({{"VELKARON_LOG_FILE", (dir / "a-directory").string()}, {"JOURNAL_STREAM", ""}}));
    EXPECT_EQ(journal.destination, LogSetup::Destination::Journal);
    EXPECT_EQ(velkarond::plan_logging(Env::with({})).destination, LogSetup::Destination::Stderr);
}

class LogRollover : public ::testing::Test {
  protected:
    void write(LogFile& log, const std::string& text) {
        // The count covers the whole text even when LogFile is closed and drops it, as the retry
        // test relies on.
        auto n = log.write(as_bytes(text));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, text.size());
    }
    TempDir dir;
    fs::path path = dir / "d.log";
    fs::path old = dir / "d.log.old";
};

TEST_F(LogRollover, OneMebibyteIsKeptOneByteMoreIsMovedAside) {
    write_file(path, std::string(LogFile::rollover_size, 'a'));
    write_file(old, "earlier");
    LogFile log(path);
    log.open();
    EXPECT_EQ(log.written(), LogFile::rollover_size);
    // The limit itself is still allowed; the first size that triggers a move is one byte above it.
    EXPECT_EQ(log.check_at(), LogFile::rollover_size + 1);
    write(log, "b");
    // The size is checked before a write, not after, so the byte that crosses the limit stays in
    // the current file.
    EXPECT_EQ(fs::file_size(path), LogFile::rollover_size + 1);
    // The next line finds the file over the limit and starts a new one.
    write(log, "next line\n");
    EXPECT_EQ(read_file(path), "next line\n");
    // This size also proves that the move replaced the "earlier" file.
    EXPECT_EQ(fs::file_size(old), LogFile::rollover_size + 1);
    EXPECT_EQ(log.written(), 10u);
}

TEST_F(LogRollover, AnOversizedFileIsMovedBeforeTheFirstLine) {
    write_file(path, std::string(LogFile::rollover_size + 1, 'a'));
    write_file(old, "earlier");
    LogFile log(path);
    log.open();
    // Zero before any write shows that open itself did the move.
    EXPECT_EQ(log.written(), 0u);
    write(log, "first\n");
    EXPECT_EQ(read_file(path), "first\n");
    EXPECT_EQ(fs::file_size(old), LogFile::rollover_size + 1);
}

TEST_F(LogRollover, AnUnopenableFileIsRetriedAfter64KiBOfDroppedText) {
    const fs::path later = dir / "not-yet/d.log";
    LogFile log(later);
    log.open();
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(log.check_at(), LogFile::recheck_step);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 15; ++i) write(log, chunk);
    // 15 × 4,096 + 4,095 = 65,535 bytes, one short of the recheck.
    write(log, std::string(4095, 'y'));
    // From here an open would succeed, so the file staying closed after "z" shows that no retry
    // came early.
    fs::create_directories(later.parent_path());
    write(log, "z");  // reaches 65,536 bytes, still dropped
    EXPECT_FALSE(log.is_open());
    write(log, "kept\n");
    EXPECT_TRUE(log.is_open());
    EXPECT_EQ(read_file(later), "kept\n");
}

TEST_F(LogRollover, LinesOfThreadsNeverMix) {
    auto file = std::make_unique<LogFile>(path);
    file->open();
    auto sink = std::make_shared<velkarond::LogFileSink>(std::move(file));
    sink->set_pattern("%v");
    spdlog::logger log("velkarond::hub::test", sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) log.info("{}:{}", std::string(100, static_cast<char>('a' + t)), i);
        });
    }
    for (auto& thread : threads) thread.join();
    // The 8,000 lines take 843,560 bytes with one-byte newlines, less than the mebibyte that
    // forces a move.
    std::istringstream lines(read_file(path) + read_file(old));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // The shortest line is 100 letters, a colon and one digit, 102 characters; a second letter
        // before position 100 would mean two threads' text had mixed.
        ASSERT_GT(line.size(), 101u) << line;
        ASSERT_EQ(line.find_first_not_of(line[0]), 100u) << line;
        ASSERT_TRUE(line[0] >= 'a' && line[0] <= 'd' && line[100] == ':') << line;
        ASSERT_EQ(line.find_first_not_of("0123456789", 101), std::string::npos) << line;
    }
    EXPECT_EQ(count, 8000u);
}

}  // namespace

#include "platform/file_ext.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using velkaron_platform::file_ext::Errc;
using velkaron_platform::file_ext::FileExt;
namespace fs = std::filesystem;

class PositionedIo : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkaron-file-ext-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        ::close(fd);
        fs::remove_all(dir);
    }
    static std::span<const std::uint8_t> bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
    fs::path dir;
    int fd = -1;
};

TEST_F(PositionedIo, WritesAndReadsAtOffsetsWithoutMovingThePosition) {
    const FileExt file(fd);
    ASSERT_TRUE(file.write_all_at(bytes("hello world"), 0));
    ASSERT_TRUE(file.write_all_at(bytes("WORLD"), 6));
    // Past the end leaves a hole of zeros.
    ASSERT_TRUE(file.write_all_at(bytes("!"), 20));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);

    std::array<std::uint8_t, 5> five{};
    ASSERT_TRUE(file.read_exact_at(five, 6));
    EXPECT_EQ(std::string(five.begin(), five.end()), "WORLD");

    std::array<std::uint8_t, 64> big{};
    auto n = file.read_at(big, 18);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(big[0], 0);
    EXPECT_EQ(big[2], '!');
}

TEST_F(PositionedIo, ErrorsOfTheLoops) {
    const FileExt file(fd);
    ASSERT_TRUE(file.write_all_at(bytes("abc"), 0));
    std::array<std::uint8_t, 4> four{};
    auto short_read = file.read_exact_at(four, 0);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), Errc::unexpected_eof);
    EXPECT_FALSE(short_read.error().message().empty());

    // The system's own error is passed on as it is.
    const int read_only = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    auto refused = FileExt(read_only).write_all_at(bytes("x"), 0);
    ::close(read_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::error_code(EBADF, std::system_category()));

    EXPECT_TRUE(file.read_exact_at(std::span<std::uint8_t>(), 100));
    EXPECT_TRUE(file.write_all_at(std::span<const std::uint8_t>(), 100));
}

}  // namespace

// The core's private writer over the in-memory file system: a folder that
// cannot be flushed after the rename fails the write, since a crash then
// brings the old file back, and the callers that report failures say so.

#include <gtest/gtest.h>

#include "velkarond/control/format.hpp"
#include "velkarond/store/private_write.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace core_private_write {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }

// Every flush of the folder `dir` fails with EIO.
std::function<std::optional<std::errc>(MemOp, const std::filesystem::path&)> folder_flush_fails(
    std::filesystem::path dir) {
    return [dir = std::move(dir)](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Fsync && path == dir) return std::errc::io_error;
        return std::nullopt;
    };
}

TEST(CorePrivateWrite, AFolderThatCannotBeFlushedFailsTheWrite) {
    MemFs ops;
    ops.mkdirs("/data");
    ASSERT_TRUE(velkarond::core::write_private(ops, "/data/state.json", bytes_of_text("old")));
    ops.fail = folder_flush_fails("/data");
    auto written = velkarond::core::write_private(ops, "/data/state.json", bytes_of_text("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::io_error);
    // What the process reads is new; what a crash leaves is the old file,
    // which is why the write is not reported done.
    EXPECT_EQ(ops.content("/data/state.json"), bytes_of_text("new"));
    EXPECT_EQ(ops.image().content("/data/state.json"), bytes_of_text("old"));
    ops.fail = nullptr;
    ASSERT_TRUE(velkarond::core::write_private(ops, "/data/state.json", bytes_of_text("new")));
    EXPECT_EQ(ops.image().content("/data/state.json"), bytes_of_text("new"));
}

TEST(CorePrivateWrite, TheFormatMarkerIsNotWrittenWithoutItsFolderFlush) {
    MemFs ops;
    ops.mkdirs("/data");
    ops.fail = folder_flush_fails("/data");
    auto written = velkarond::format::write("/data", ops);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find("/data/format"), std::string::npos) << written.error().message();
}

}  // namespace
}  // namespace core_private_write

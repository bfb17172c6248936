#pragma once
// The optional log file: appended to, and moved aside to "<name>.old" once
// it has grown past 1 MiB, looked at again only every so many bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>

#include <spdlog/sinks/base_sink.h>

namespace velkarond {

class LogFile {
  public:
    static constexpr std::uint64_t rollover_size = 1'048'576;  // larger is moved aside
    static constexpr std::uint64_t recheck_step = 65'536;

    explicit LogFile(std::filesystem::path path) : path_(std::move(path)) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Moves an oversized file aside, then (re)opens the path for appending.
    // Never fails: a file that cannot be opened leaves no file open.
    void open();

    // One write call when a file is open; without one the bytes are dropped
    // and counted as written. Re-opens first once `written` reached `check_at`.
    std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> bytes);
    // Every write goes straight to the file.
    std::expected<void, std::error_code> flush() { return {}; }

    bool is_open() const noexcept { return fd_ >= 0; }
    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t written() const noexcept { return written_; }
    std::uint64_t check_at() const noexcept { return check_at_; }

  private:
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t written_ = 0;
    std::uint64_t check_at_ = 0;
};

// The logger's writer for a log file: each event is written whole under the
// sink's mutex, so lines of different threads never mix.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // `file` should have been opened.
    explicit LogFileSink(std::unique_ptr<LogFile> file) : file_(std::move(file)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    std::unique_ptr<LogFile> file_;
};

}  // namespace velkarond

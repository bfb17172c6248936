#pragma once
// A log of records on disk: each record is a 4-byte little-endian length and
// that many bytes, with nothing between records. Records are only appended;
// the one other change a log sees is the cutting of a tail that a crash or a
// failed write left behind. Every append reaches the disk before it returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/read_buffer.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::applog {

using Bytes = std::vector<std::uint8_t>;
using velkaron_platform::read_buffer::ReadBuffer;
template <class T>
using Result = std::expected<T, Error>;

// Where one record's bytes lie: just after its length header.
struct Loc {
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    bool operator==(const Loc&) const = default;
};

struct Record {
    Loc loc;
    Bytes bytes;
};

class AppendLog;

struct Opened;
struct OpenedWhole;

// Reads records of one log through the log's own open file, which stays
// open while a reader or the log holds it: no file is opened per read.
class LogReader {
  public:
    // Exactly the record's bytes; a file shorter than the Loc is an error.
    Result<Bytes> read(Loc loc) const;
    const std::filesystem::path& path() const { return *path_; }

  private:
    friend class AppendLog;
    using FileOps = velkaron_platform::file_ops::FileOps;
    LogReader(std::shared_ptr<const std::filesystem::path> path, FileOps& ops,
              std::shared_ptr<const velkaron_platform::file_ops::Fd> file)
        : path_(std::move(path)), ops_(&ops), file_(std::move(file)) {}

    std::shared_ptr<const std::filesystem::path> path_;
    FileOps* ops_;
    std::shared_ptr<const velkaron_platform::file_ops::Fd> file_;
};

// Adds one record, its length and its bytes, to a buffer in the log's form.
void put_record(Bytes& buffer, std::span<const std::uint8_t> record);

class AppendLog {
  public:
    using FileOps = velkaron_platform::file_ops::FileOps;

    // Creates missing folders and the file (owner-only), reads every
    // complete record and cuts a torn tail. A folder or file made here is
    // made durable by flushing its parent.
    static Result<Opened> open(const std::filesystem::path& path,
                               FileOps& ops = velkaron_platform::file_ops::system_ops());
    // The same, giving the file's bytes once and where each record lies in
    // them: no copy a record, for a caller that reads a long log once.
    static Result<OpenedWhole> open_whole(const std::filesystem::path& path,
                                          FileOps& ops = velkaron_platform::file_ops::system_ops());

    AppendLog(AppendLog&&) noexcept = default;
    AppendLog& operator=(AppendLog&&) noexcept = default;
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;
    ~AppendLog() = default;

    Result<Loc> append(std::span<const std::uint8_t> record);
    // All records in one write and one flush; no Loc on failure.
    Result<std::vector<Loc>> append_many(std::span<const Bytes> records);
    // Exactly the record's bytes; a file shorter than the Loc is an error.
    Result<Bytes> read(Loc loc) const { return reader().read(loc); }
    LogReader reader() const { return LogReader(path_shared_, *ops_, file_); }

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t end() const { return end_; }
    bool broken() const { return broken_; }

  private:
    AppendLog(std::filesystem::path path, FileOps& ops, velkaron_platform::file_ops::Fd file,
              std::uint64_t end)
        : path_(std::move(path)),
          path_shared_(std::make_shared<const std::filesystem::path>(path_)),
          ops_(&ops),
          file_(std::make_shared<velkaron_platform::file_ops::Fd>(std::move(file))),
          end_(end) {}

    Result<void> write(std::span<const std::uint8_t> buffer);
    void cut();

    std::filesystem::path path_;
    std::shared_ptr<const std::filesystem::path> path_shared_;
    FileOps* ops_;
    // Shared with the readers handed out.
    std::shared_ptr<velkaron_platform::file_ops::Fd> file_;
    std::uint64_t end_ = 0;
    bool broken_ = false;
};

struct Opened {
    AppendLog log;
    std::vector<Record> records;
};

struct OpenedWhole {
    AppendLog log;
    // The complete records, the torn tail cut; each Loc lies inside.
    ReadBuffer content;
    std::vector<Loc> locs;

    std::span<const std::uint8_t> record(const Loc& at) const { return content.bytes().subspan(at.offset, at.len); }
};

}  // namespace velkarond::applog

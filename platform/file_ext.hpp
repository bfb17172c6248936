#pragma once
// Reads and writes at an absolute offset of an open file (pread, pwrite),
// leaving the file's own position alone, as the append logs need.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace velkaron_platform::file_ext {

// The two errors of the loops that are not the system's own.
enum class Errc {
    write_zero = 1,      // a write took no byte
    unexpected_eof = 2,  // a read found the end before the buffer was full
};
const std::error_category& category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

// A view of an open file descriptor; it owns nothing.
class FileExt {
  public:
    explicit FileExt(int fd) noexcept : fd_(fd) {}

    // One call each; the count moved, which may be short.
    std::expected<std::size_t, std::error_code> read_at(std::span<std::uint8_t> buffer,
                                                        std::uint64_t offset) const;
    std::expected<std::size_t, std::error_code> write_at(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t offset) const;
    // Repeat the single calls until everything moved. A call that moves no
    // byte ends the loop with write_zero or unexpected_eof; a failed call,
    // an interrupted one included, ends it with that call's error.
    std::expected<void, std::error_code> write_all_at(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t offset) const;
    std::expected<void, std::error_code> read_exact_at(std::span<std::uint8_t> buffer,
                                                       std::uint64_t offset) const;

  private:
    int fd_;
};

}  // namespace velkaron_platform::file_ext

template <>
struct std::is_error_code_enum<velkaron_platform::file_ext::Errc> : std::true_type {};

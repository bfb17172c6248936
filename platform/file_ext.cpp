#include "platform/file_ext.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace velkaron_platform::file_ext {

namespace {

class Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "file_ext"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::write_zero:
                return "the file took no more bytes";
            case Errc::unexpected_eof:
                return "the file ended before the read was complete";
        }
        return "unknown file error";
    }
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

// pread and pwrite take a signed offset; beyond it no call can succeed.
bool offset_fits(std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), category()};
}

std::expected<std::size_t, std::error_code> FileExt::read_at(std::span<std::uint8_t> buffer,
                                                             std::uint64_t offset) const {
    if (!offset_fits(offset)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> FileExt::write_at(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t offset) const {
    if (!offset_fits(offset)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> FileExt::write_all_at(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t offset) const {
    while (!bytes.empty()) {
        auto n = write_at(bytes, offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(make_error_code(Errc::write_zero));
        bytes = bytes.subspan(*n);
        offset += *n;
    }
    return {};
}

std::expected<void, std::error_code> FileExt::read_exact_at(std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) const {
    while (!buffer.empty()) {
        auto n = read_at(buffer, offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(make_error_code(Errc::unexpected_eof));
        buffer = buffer.subspan(*n);
        offset += *n;
    }
    return {};
}

}  // namespace velkaron_platform::file_ext

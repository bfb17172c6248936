#pragma once
// Where releases are looked for: an https address (plain http for this
// machine only) or a folder, and files read from it within a byte budget.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/error.hpp"
#include "update/http_limits.hpp"
#include "update/reader.hpp"

namespace velkaron_update::source {

// A reader that fails, with the display name and " is larger than
// expected", once more bytes come than its budget holds.
class Limited {
  public:
    Limited(std::unique_ptr<Reader> inner, std::string name, std::uint64_t budget)
        : inner_(std::move(inner)), name_(std::move(name)), remaining_(budget) {}

    // Up to out.size() bytes; 0 at the end.
    error::Result<std::size_t> read(std::span<std::uint8_t> out);

    const std::string& name() const noexcept { return name_; }
    std::uint64_t remaining() const noexcept { return remaining_; }

  private:
    std::unique_ptr<Reader> inner_;
    std::string name_;
    std::uint64_t remaining_;
};

struct Url {
    // Begins "https://", or "http://" and a host of this machine; no
    // trailing "/".
    std::string address;
    bool operator==(const Url&) const = default;
};

struct Dir {
    std::filesystem::path path;
    bool operator==(const Dir&) const = default;
};

struct Source {
    std::variant<Url, Dir> where;

    // As the user or the settings write it; plain http to another host is
    // refused before any connection.
    static error::Result<Source> parse(std::string_view text);

    // The file `name` of the source, read through a budget of `limit` bytes.
    error::Result<Limited> open(std::string_view name, std::uint64_t limit,
                                const http::Limits& limits = {}) const;
    // All of that file, at most `limit` bytes.
    error::Result<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t limit,
                                                  const http::Limits& limits = {}) const;

    // The address, or the folder's path.
    std::string display() const;

    bool operator==(const Source&) const = default;
};

}  // namespace velkaron_update::source

#include "update/source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "update/fsutil.hpp"
#include "update/http.hpp"
#include "update/text.hpp"

namespace velkaron_update::source {

namespace {

constexpr std::string_view plain_refusal = "refusing plain http:// for a remote release source; use https://";

class FileReader final : public Reader {
  public:
    explicit FileReader(fsutil::File file) : file_(std::move(file)) {}
    error::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            const ssize_t n = ::read(file_.fd(), out.data(), out.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(error::last_os_error());
        }
    }

  private:
    fsutil::File file_;
};

std::string without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// The authority (up to the first "/", "?" or "#") must be a host of this
// machine alone: no user part, then nothing or ":" and a port.
bool loopback_authority(std::string_view rest) {
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    for (const std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!authority.starts_with(host)) continue;
        const std::string_view port = authority.substr(host.size());
        if (port.empty()) return true;
        if (port.size() < 2 || port.front() != ':') return false;
        return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

}  // namespace

error::Result<std::size_t> Limited::read(std::span<std::uint8_t> out) {
    auto n = inner_->read(out);
    if (!n) return n;
    if (*n > remaining_) {
        return std::unexpected(error::Error::io(std::make_error_code(std::errc::bad_message),
                                                name_ + " is larger than expected"));
    }
    remaining_ -= *n;
    return n;
}

error::Result<Source> Source::parse(std::string_view input) {
    const std::string_view text = text::trim(input);
    if (text.starts_with("file://")) return Source{Dir{std::string(text.substr(7))}};
    if (text.starts_with("https://")) return Source{Url{without_trailing_slashes(text)}};
    if (text.starts_with("http://")) {
        if (!loopback_authority(text.substr(7))) return std::unexpected(error::Error::msg(std::string(plain_refusal)));
        return Source{Url{without_trailing_slashes(text)}};
    }
    if (text.find("://") != std::string_view::npos) {
        return std::unexpected(error::Error::msg("unsupported release source \"" + std::string(text) +
                                                 "\": use https:// or a directory"));
    }
    if (text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::unexpected(error::Error::msg("HOME is not set"));
        return Source{Dir{std::filesystem::path(home) / std::string(text.substr(2))}};
    }
    return Source{Dir{std::string(text)}};
}

error::Result<Limited> Source::open(std::string_view name, std::uint64_t limit, const http::Limits& limits) const {
    if (const auto* url = std::get_if<Url>(&where)) {
        const std::string address = url->address + "/" + std::string(name);
        http::Request request{address, url->address.starts_with("http://"), limit + 1, limits};
        auto body = http::get(request);
        if (!body) return std::unexpected(std::move(body.error()).context("fetching " + address));
        return Limited(std::move(*body), address, limit);
    }
    const auto path = std::get<Dir>(where).path / std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::last_os_error().context("opening " + text::of_path(path)));
    return Limited(std::make_unique<FileReader>(fsutil::File(fd)), text::of_path(path), limit);
}

error::Result<std::vector<std::uint8_t>> Source::read(std::string_view name, std::uint64_t limit,
                                                      const http::Limits& limits) const {
    auto reader = open(name, limit, limits);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::vector<std::uint8_t> out;
    std::uint8_t piece[16384];
    for (;;) {
        auto n = reader->read(piece);
        if (!n) {
            return std::unexpected(std::move(n.error()).context("reading " + std::string(name) + " from " + display()));
        }
        if (*n == 0) return out;
        out.insert(out.end(), piece, piece + *n);
    }
}

std::string Source::display() const {
    if (const auto* url = std::get_if<Url>(&where)) return url->address;
    return text::of_path(std::get<Dir>(where).path);
}

}  // namespace velkaron_update::source

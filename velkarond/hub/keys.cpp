#include "velkarond/hub/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velkarond/hub/key_file.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/wiped.hpp"

namespace velkarond::keys {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The whole file in a wiped buffer; none when it does not exist.
std::expected<std::optional<Wiped>, std::error_code> read_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(last_error());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    // One byte more than the size, to see the end without growing.
    Wiped text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    while (true) {
        if (text.spare().empty()) {
            // The file grew while being read: move to more room.
            Wiped bigger(text.room() * 2);
            std::copy(text.bytes().begin(), text.bytes().end(), bigger.spare().begin());
            bigger.grow(text.size());
            text = std::move(bigger);
        }
        const ssize_t n = ::read(fd, text.spare().data(), text.spare().size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        text.grow(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<Wiped>(std::move(text));
}

std::expected<Keys, Error> create(const std::filesystem::path& path) {
    const auto device = velkaron_identity::log::DeviceKeys::generate();
    const auto seed = device.signing.seed();
    const auto link = device.hybrid.secret_bytes();
    const auto text = key_file_text(seed, link);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::io("cannot create " + path.parent_path().string(), ec));
    if (auto written = paths::write_private(path, text.bytes(), 0600); !written) {
        return std::unexpected(Error::io("cannot write " + path.string(), written.error()));
    }
    return Keys::from_parts(seed, link);
}

}  // namespace

Keys Keys::from_parts(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 96> link) {
    using velkaron_crypto::hybrid::HybridKeyPair;
    using velkaron_crypto::sign::SigningKey;
    return Keys{
        std::make_shared<const SigningKey>(SigningKey::from_seed(seed)),
        std::make_shared<const HybridKeyPair>(HybridKeyPair::from_secret_bytes(link)),
        velkaron_identity::log::DeviceKeys{SigningKey::from_seed(seed),
                                           HybridKeyPair::from_secret_bytes(link)},
    };
}

std::expected<Keys, Error> Keys::load_or_create(const std::filesystem::path& path) {
    auto text = read_secret_file(path);
    if (!text) return std::unexpected(Error::io("cannot read " + path.string(), text.error()));
    if (!*text) return create(path);

    auto file = parse_key_file((*text)->bytes());
    if (!file) return std::unexpected(Error(path.string() + " is damaged: " + file.error()));
    auto signing = decode_hex(file->signing.view());
    if (!signing) {
        return std::unexpected(Error(path.string() + ": `signing` is not hex: " + signing.error()));
    }
    auto link = decode_hex(file->link.view());
    if (!link) return std::unexpected(Error(path.string() + ": `link` is not hex: " + link.error()));
    if (signing->size() != 32) return std::unexpected(Error(path.string() + ": bad signing key"));
    if (link->size() != 96) return std::unexpected(Error(path.string() + ": bad link key"));
    return from_parts(signing->bytes().first<32>(), link->bytes().first<96>());
}

}  // namespace velkarond::keys

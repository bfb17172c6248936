/*
 * Gives the device its keys, from the key file or newly made when there is none. A file is read,
 * parsed, decoded from hex and checked for length, in that order, and each step has its own error
 * naming the path. Both ways end in `from_parts()` with the same two byte strings, so keys just
 * made equal those a later load builds.
 */
#include "velkarond/hub/keys.hpp"

#include "velkarond/hub/key_file.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/secret_file.hpp"
#include "velkarond/hub/wiped.hpp"

namespace velkarond::keys {

namespace {

// Keys are handed out only after the write succeeded; otherwise the device would run under keys
// that the next start could not find.
std::expected<Keys, Error> create(const std::filesystem::path& path) {
    const auto device = velkaron_identity::log::DeviceKeys::generate();
    const auto seed = device.signing.seed();
    const auto link = device.hybrid.secret_bytes();
    const auto text = key_file_text(seed, link);
    std::error_code ec;
    // A bare file name has no parent; `ec` then stays clear and nothing is created.
    if (path.has_parent_path()) ec = paths::make_private_dirs(path.parent_path());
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
    // The outer result says whether reading worked, the inner one whether a file was there. Only a
    // missing file may lead to `create()`, which would otherwise write over existing keys.
    if (!*text) return create(path);

    auto file = parse_key_file((*text)->bytes());
    if (!file) return std::unexpected(Error(path.string() + " is damaged: " + file.error()));
    auto signing = decode_hex(file->signing.view());
    if (!signing) {
        return std::unexpected(Error(path.string() + ": `signing` is not hex: " + signing.error()));
    }
    auto link = decode_hex(file->link.view());
    if (!link) return std::unexpected(Error(path.string() + ": `link` is not hex: " + link.error()));
    // Both lengths must be checked before `first<32>()` and `first<96>()`, which are undefined on
    // a shorter span.
    if (signing->size() != 32) return std::unexpected(Error(path.string() + ": bad signing key"));
    if (link->size() != 96) return std::unexpected(Error(path.string() + ": bad link key"));
    return from_parts(signing->bytes().first<32>(), link->bytes().first<96>());
}

}  // namespace velkarond::keys

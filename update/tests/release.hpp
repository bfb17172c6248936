#pragma once
// A signed release made at run time: a key pair, artifacts with their
// hashes, the manifest and its signature, put into a folder or served.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "crypto/sign.hpp"
#include "update/manifest.hpp"
#include "update/tests/http_server.hpp"
#include "update/tests/scratch.hpp"

namespace velkaron_update::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline manifest::Hash sha256_of(std::string_view s) {
    manifest::Hash out{};
    crypto_hash_sha256(out.data(), bytes_of(s).data(), s.size());
    return out;
}

inline manifest::Artifact artifact_of(const std::string& target, const std::string& file, std::string_view content) {
    return {target, file, content.size(), velkaron_crypto::derive::hash(bytes_of(content)), sha256_of(content)};
}

// The seed of the key the test program's releases are checked with.
inline constexpr std::array<std::uint8_t, 32> release_seed = [] {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x70 + i);
    return s;
}();

struct Release {
    velkaron_crypto::sign::SigningKey key = velkaron_crypto::sign::SigningKey::generate();
    manifest::Manifest manifest;
    std::map<std::string, std::string> files;

    explicit Release(std::string version) { manifest.version = std::move(version); }

    // An artifact for `target` holding `content`, named after the target.
    Release& with(const std::string& target, const std::string& content) {
        const std::string file = "velkaron-" + target;
        manifest.artifacts.push_back(artifact_of(target, file, content));
        files[file] = content;
        return *this;
    }
    std::string text() const { return manifest.render(); }
    std::string signature() const { return manifest::sign(key, bytes_of(text())); }
    const velkaron_crypto::sign::PublicKey& public_key() const { return key.public_key(); }

    void serve(HttpServer& server, const std::string& prefix = "") const {
        server.put(prefix + "/manifest", text());
        server.put(prefix + "/manifest.sig", signature());
        for (const auto& [name, content] : files) server.put(prefix + "/" + name, content);
    }
    void write(const std::filesystem::path& dir) const {
        std::filesystem::create_directories(dir);
        write_file(dir / "manifest", text());
        write_file(dir / "manifest.sig", signature());
        for (const auto& [name, content] : files) write_file(dir / name, content);
    }
};

}  // namespace velkaron_update::testing

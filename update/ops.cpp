/*
 * Finds where releases come from, fetches the verified manifest from there and downloads one
 * artifact into a temporary file. The results feed each other in that order: resolve_source gives
 * the source, fetch_manifest the artifact list, and download measures the bytes against the
 * artifact it is handed. download does not verify a signature itself, so its artifact must come
 * from fetch_manifest. Installing the temporary file is left to the caller.
 */
#include "update/ops.hpp"

#include <sodium.h>

#include "crypto/derive.hpp"
#include "update/build_info.hpp"

namespace velkaron_update::ops {

namespace {

constexpr std::size_t copy_piece = 65'536;

error::Error refuse(std::string text) { return error::Error::msg(std::move(text)); }

}  // namespace

error::Result<source::Source> resolve_source(const system::Ctx& ctx, const std::optional<std::string>& text,
                                             std::string_view version, const config::UpdateConfig* settings) {
    // An explicit source wins before the settings are read, so a broken settings file does not
    // matter then. Next come the source in the settings, their channel, and last the kind of
    // version.
    if (text) return source::Source::parse(*text);
    // Declared out here because settings points into it until the end of the function.
    std::optional<config::UpdateConfig> loaded;
    if (settings == nullptr) {
        auto read = config::UpdateConfig::load(ctx.paths.config_file());
        if (!read) return std::unexpected(std::move(read.error()));
        loaded = std::move(*read);
        settings = &*loaded;
    }
    if (settings->source) return source::Source::parse(*settings->source);
    // A channel in the settings outranks the version: with any channel but Dev, even a dev version
    // uses the stable source.
    const bool dev = settings->channel ? *settings->channel == config::Channel::Dev
                                       : build_info::is_dev_version(version);
    if (dev) return source::Source{source::Dir{ctx.paths.dev_releases_dir}};
    return source::Source::parse(ctx.stable_source);
}

error::Result<manifest::Manifest> fetch_manifest(const system::Ctx& ctx, const source::Source& source) {
    if (!ctx.release_key)
        return std::unexpected(refuse("this build has no release key compiled in, so it cannot verify updates"));
    auto text = source.read(manifest::manifest_name, manifest_limit, ctx.http);
    if (!text) return std::unexpected(std::move(text.error()));
    auto signature = source.read(manifest::signature_name, signature_limit, ctx.http);
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto verified = manifest::verify_and_parse(*ctx.release_key, *text, *signature);
    if (!verified) return std::unexpected(std::move(verified.error()).context("release manifest from " + source.display()));
    return verified;
}

error::Result<fsutil::TempFile> download(const source::Source& source, const manifest::Artifact& artifact,
                                         const std::filesystem::path& destination, const http::Limits& limits) {
    // Comes before the connection, so a destination that cannot take a file fails without a
    // download.
    auto temp = fsutil::TempFile::new_for(destination);
    if (!temp) return std::unexpected(std::move(temp.error()));
    auto reader = source.open(artifact.file, artifact.size, limits);
    if (!reader) return std::unexpected(std::move(reader.error()));

    velkaron_crypto::derive::Hasher blake3;
    crypto_hash_sha256_state sha256;
    crypto_hash_sha256_init(&sha256);
    std::vector<std::uint8_t> piece(copy_piece);
    std::uint64_t count = 0;
    for (;;) {
        auto n = reader->read(piece);
        if (!n) return std::unexpected(std::move(n.error()).context("downloading " + artifact.file));
        if (*n == 0) break;
        const std::span<const std::uint8_t> got(piece.data(), *n);
        // Both hashes are fed from the same bytes that go to the file, so it need not be read
        // again.
        blake3.update(got);
        crypto_hash_sha256_update(&sha256, got.data(), got.size());
        count += *n;
        if (auto written = temp->file().write_all(got); !written) return std::unexpected(std::move(written.error()));
    }
    // Checked ahead of the hashes, so a body cut off at 900 of 1000 bytes is reported by its
    // length and not as a hash mismatch.
    if (count != artifact.size) {
        return std::unexpected(refuse(artifact.file + " is " + std::to_string(count) + " bytes, but the manifest says " +
                                      std::to_string(artifact.size) + "; refusing it"));
    }
    if (blake3.finish() != artifact.blake3)
        return std::unexpected(refuse(artifact.file + " does not match its BLAKE3 hash in the signed manifest; refusing it"));
    manifest::Hash sha{};
    crypto_hash_sha256_final(&sha256, sha.data());
    if (artifact.sha256 && sha != *artifact.sha256)
        return std::unexpected(refuse(artifact.file + " does not match its SHA-256 in the signed manifest; refusing it"));
    // Reached only when the size and each listed hash agree.
    if (auto done = temp->finish(); !done) return std::unexpected(std::move(done.error()));
    return std::move(*temp);
}

}  // namespace velkaron_update::ops

#pragma once
// The release operations the daily check and the update command share:
// choosing the source, fetching its verified manifest and downloading an
// artifact with its size and hashes checked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/config.hpp"
#include "update/ctx.hpp"
#include "update/fsutil.hpp"
#include "update/manifest.hpp"
#include "update/source.hpp"

namespace velkaron_update::ops {

inline constexpr std::uint64_t manifest_limit = 65'536;
inline constexpr std::uint64_t signature_limit = 1'024;

// The user's source text when given, else the settings' source, else the
// channel's: dev (set, or unset for a development `version`) gives the
// development-releases folder, stable the context's stable source. The
// settings are those given, or else loaded from the deployment's settings file.
error::Result<source::Source> resolve_source(const system::Ctx& ctx, const std::optional<std::string>& text,
                                             std::string_view version,
                                             const config::UpdateConfig* settings = nullptr);

// Fails before anything is read without a release key.
error::Result<manifest::Manifest> fetch_manifest(const system::Ctx& ctx, const source::Source& source);

// A flushed temporary file beside `destination` whose size and hashes match
// the artifact; on any failure nothing is left behind.
error::Result<fsutil::TempFile> download(const source::Source& source, const manifest::Artifact& artifact,
                                         const std::filesystem::path& destination,
                                         const http::Limits& limits = {});

}  // namespace velkaron_update::ops

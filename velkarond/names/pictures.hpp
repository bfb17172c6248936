#pragma once
// The picture cache: contacts' pictures as image files in `pictures`, named
// by their blob id, so that the client shows them by path.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "blob/reader.hpp"
#include "blob/reference.hpp"
#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::names {

using Key32 = std::array<std::uint8_t, 32>;

std::filesystem::path pictures_dir(const std::filesystem::path& data_dir);

// The cached file of a picture value, tried as jpg, png, gif, webp, img;
// none when the value is no blob reference or nothing is cached.
std::optional<std::filesystem::path> cached(const std::filesystem::path& data_dir,
                                            const velkaron_encoding::value::Record& picture);
// The cached path as text for the listings.
std::optional<std::string> picture(const std::filesystem::path& data_dir,
                                   const std::optional<velkaron_encoding::value::Record>& picture);

// The extension a file's first bytes (at most 12 looked at) call for.
std::string ending(std::span<const std::uint8_t> first);

// Copies the blob into the cache through "<id>.part"; one writer per blob
// id at a time, and a picture a finished writer left is taken as it is.
// Blocks: run it on the blocking pool.
std::expected<std::filesystem::path, Error> write_cache_in(const std::filesystem::path& data_dir,
                                                           velkaron_blob::store::ObjectStore& store,
                                                           const velkaron_blob::reference::BlobRef& blob,
                                                           velkaron_blob::reader::Fetch& fetch);
// With the hub's object store; without a fetch source only the chunks in
// the store are read.
std::expected<std::filesystem::path, Error> write_cache(daemon::Daemon& hub,
                                                        const velkaron_blob::reference::BlobRef& blob,
                                                        velkaron_blob::reader::Fetch* fetch);

// When each failing picture is tried again: 10 s after the first failure,
// doubling, at most 600 s; `first` is what tests shrink.
class Backoff {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Backoff(Clock::duration first = std::chrono::seconds(10)) : first_(first), most_(first * 60) {}

    void failed(const Key32& id, Clock::time_point now);
    void got(const Key32& id) { entries_.erase(id); }
    // No entry, or its time has come.
    bool due(const Key32& id, Clock::time_point now) const;

    struct Entry {
        Clock::time_point next{};
        Clock::duration delay{};
    };
    std::optional<Entry> entry(const Key32& id) const;

  private:
    Clock::duration first_;
    Clock::duration most_;
    std::map<Key32, Entry> entries_;
};

}  // namespace velkarond::names

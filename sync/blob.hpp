#pragma once
// Blob requests and replies: a list of at most 64 object ids asked for, and one item per id
// answered, the object's bytes or a mark that it is missing.

#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "blob/store.hpp"
#include "sync/error.hpp"
#include "sync/set.hpp"

namespace velkaron_sync::blob {

using velkaron_sync::Id;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t KIND_REQUEST = 1;
inline constexpr std::uint64_t KIND_REPLY = 2;
inline constexpr std::size_t MAX_IDS = 64;

// Ids that are answered as missing while the storage clean-up confirms that another device keeps
// them. Shared by the whole daemon; every call takes its lock once.
class HeldBack {
  public:
    void add(std::span<const Id> ids);
    void remove(std::span<const Id> ids);
    bool holds(const Id& id) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_set<Id, velkaron_blob::store::IdHash> ids_;
};

struct BlobItem {
    Id id{};
    // None when missing.
    std::optional<Bytes> bytes;
    bool operator==(const BlobItem&) const = default;
};

struct BlobReply {
    std::vector<BlobItem> items;

    std::vector<std::uint8_t> encode() const;
    static error::Result<BlobReply> decode(std::span<const std::uint8_t> bytes);
    // The held items whose bytes hash to their id, in reply order.
    static std::vector<std::pair<Id, Bytes>> verified(BlobReply reply);
    bool operator==(const BlobReply&) const = default;
};

struct BlobRequest {
    // In the asker's order; repeats are answered each time.
    std::vector<Id> ids;

    // Does not check the number of ids; callers send at most 64.
    std::vector<std::uint8_t> encode() const;
    static error::Result<BlobRequest> decode(std::span<const std::uint8_t> bytes);
    static std::vector<BlobRequest> batches(std::span<const Id> ids);

    // One item per id; an id the store cannot read, or one held back, is missing.
    BlobReply serve(velkaron_blob::store::ObjectStore& store,
                    const HeldBack* held_back = nullptr) const;
    bool operator==(const BlobRequest&) const = default;
};

}  // namespace velkaron_sync::blob

#pragma once
// The blob references a value names, for the storage clean-up and the
// core's named blobs.

#include <set>
#include <vector>

#include "blob/reference.hpp"
#include "encoding/value.hpp"

namespace velkarond::cleanup {

using velkaron_blob::reference::BlobRef;

// Blob references, each once, compared whole.
class BlobRefs {
  public:
    // Whether the reference was new.
    bool insert(const BlobRef& ref);
    std::size_t size() const noexcept { return list_.size(); }
    // In the order first inserted.
    const std::vector<BlobRef>& list() const noexcept { return list_; }

  private:
    std::set<std::vector<std::uint8_t>> seen_;
    std::vector<BlobRef> list_;
};

// Adds every record in or below the value that reads as a blob reference:
// lists by their items, records by their field values. Never fails.
void refs_in(const velkaron_encoding::value::Value& value, BlobRefs& refs);

}  // namespace velkarond::cleanup

#pragma once
// in-use.json: the contacts used lately, with the Unix second of each use
// as saved, and every contact identity learned. One compact JSON object:
// {"in_use":{"<64 hex>":seconds,...},"known":["<64 hex>",...]}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkarond/peers/kind.hpp"

namespace velkarond::rendezvous {

struct InUseFile {
    std::vector<std::pair<daemon::Key32, std::uint64_t>> in_use;
    std::vector<daemon::Key32> known;

    // Members with names or values that do not read are dropped; a text
    // that is no JSON object, or whose "in_use" or "known" is of another
    // shape, reads as an empty file.
    static InUseFile parse(std::string_view text);
    std::string write() const;
};

// 32 bytes from 64 hexadecimal digits of either case; none otherwise.
std::optional<daemon::Key32> key_from_hex(std::string_view text);

}  // namespace velkarond::rendezvous

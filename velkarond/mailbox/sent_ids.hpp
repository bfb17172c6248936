#pragma once
// The delivery records as the mailbox holds them in memory. sent.json keeps
// every entry id ever sent to a person, as 64 hex characters; held as text
// (a string in a tree node) each would cost some 150 bytes for 32 bytes of
// id, for as long as the process runs. Here an id is its 32 bytes in a
// sorted array; a text of sent.json that is not an id in lower-case hex is
// kept apart as it stands, so that the file is written back unchanged.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkarond::mailbox {

using SentId = std::array<std::uint8_t, 32>;

// The ids of one record.
struct SentIds {
    // Ascending, without repeats.
    std::vector<SentId> ids;
    // Texts read from sent.json that name no id in lower-case hex.
    std::set<std::string> texts;

    bool contains(const SentId& id) const;
    // Adds the ids not held yet; whether there was one.
    bool add(std::span<const SentId> more);
    std::size_t size() const { return ids.size() + texts.size(); }
    // Every text as sent.json gives it, in its byte-wise order.
    std::vector<std::string> all_texts() const;
    friend bool operator==(const SentIds&, const SentIds&) = default;
};

// Record key to its ids.
using SentRecords = std::map<std::string, SentIds>;

// The held form of a text; the text of an id.
void add_text(SentIds& into, std::string text);
std::string id_text(const SentId& id);

// sent.json's compact text: members and ids in ascending byte-wise order.
std::string sent_json(const SentRecords& records);
// sent.json read (none: not an object of arrays of strings).
std::optional<SentRecords> sent_from_json(std::string_view text);

}  // namespace velkarond::mailbox

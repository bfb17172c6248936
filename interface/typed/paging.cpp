/*
 * Works out how many items of a reply fit into one message, and where the next question should
 * start. Room is the message limit less the rest of the reply and a margin per list; cut_after
 * fills it greedily from a position. past_after and past_before serve the asking side, giving a
 * cursor beyond an item that was refused.
 */
#include "interface/typed/paging.hpp"

#include <algorithm>

#include "interface/typed/lookup.hpp"

namespace velkaron_interface::typed {

std::uint64_t page_room(const Request& request) {
    std::uint64_t lists = 0;
    for (const Row& row : request.reply) {
        if (request.paging == PagingMode::Keyed) {
            lists += row.name == request.list;
        } else {
            lists += row.kind.tag == Tag::List || row.kind.tag == Tag::Records;
        }
    }
    // A keyed request counts only its named list, giving 76; otherwise each list row counts, so
    // two lists give 88.
    return 64 + 12 * lists;
}

std::uint64_t item_room(const Request& request, std::uint64_t rest) {
    const std::uint64_t margin = page_room(request);
    // Checking `rest` first keeps the subtraction from wrapping below zero. With one list and a
    // rest of 1000, the room is 262144 - 1000 - 76 = 261068.
    if (rest > MESSAGE_LIMIT || margin > MESSAGE_LIMIT - rest) return 0;
    return MESSAGE_LIMIT - rest - margin;
}

Bytes too_large(const Request& request, std::string_view list, std::uint64_t position,
                std::uint64_t size, std::optional<std::span<const std::uint8_t>> id) {
    std::string text = "item " + std::to_string(position) + " of " + std::string(list) + " is " +
                       std::to_string(size) +
                       " bytes, more than a message may hold beside the rest of the answer to " +
                       std::string(request.name);
    return too_large_message(text, position, id);
}

std::expected<Page, TooLarge> cut_after(const Request& request, std::span<const KeyedLength> entries,
                                        std::uint64_t rest, std::optional<std::uint64_t> after,
                                        std::optional<std::uint64_t> limit) {
    const std::uint64_t start = after.value_or(0);
    const std::uint64_t n = entries.size();
    if (start >= n) return Page{start, 0, false, std::nullopt};
    const std::uint64_t room = item_room(request, rest);
    // An empty page here would name the same position as next, and the asker would never get past
    // it.
    if (entries[start].size > room)
        return std::unexpected(TooLarge{entries[start].list, start, entries[start].size});
    const std::uint64_t max = detail::max_of(limit);
    std::uint64_t sum = entries[start].size;
    std::uint64_t count = 1;
    while (count < max && start + count < n) {
        const std::uint64_t s = entries[start + count].size;
        // With room for 100 and sizes 60, 30 and 20, the sum stops at 90: two items, and next is
        // 2.
        if (sum + s > room) break;
        sum += s;
        ++count;
    }
    const bool more = start + count < n;
    return Page{start, count, more, more ? std::optional(start + count) : std::nullopt};
}

std::optional<std::uint64_t> past_after(const Failed& failure, std::optional<std::uint64_t> after) {
    if (failure.status != STATUS_TOO_LARGE || !failure.at) return std::nullopt;
    if (after && *failure.at < *after) return std::nullopt;
    // Adding 1 to the top value would wrap to 0 and start the list over.
    if (*failure.at == UINT64_MAX) return std::nullopt;
    return *failure.at + 1;
}

std::optional<Bytes> past_before(const Failed& failure,
                                 std::optional<std::span<const std::uint8_t>> before) {
    if (failure.status != STATUS_TOO_LARGE || !failure.id) return std::nullopt;
    // Asking again before the same id would bring the same refusal, so there is no step to offer.
    if (before && std::ranges::equal(*before, *failure.id)) return std::nullopt;
    return *failure.id;
}

PagedNumbers paged_numbers(FieldTable reply, std::string_view list) {
    return PagedNumbers{number(reply, list), number(reply, "more"), number(reply, "next")};
}

}  // namespace velkaron_interface::typed

#pragma once
// Paged lists on the answering side: a reply's lists cut to one page that fits one message,
// with `more` and `next`, and the status-4 refusal of an item that can never fit. Items are
// measured once and never encoded for the cut; trimming moves them in place.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "interface/typed/failed.hpp"
#include "interface/typed/message.hpp"

namespace velkaron_interface::typed {

// The bytes a reply of this request keeps free beside its items: 64 + 12 per paged list.
std::uint64_t page_room(const Request& request);
// Room for items beside `rest`, the reply's size without its paged lists, `more` and `next`.
std::uint64_t item_room(const Request& request, std::uint64_t rest);

// "item {position} of {list} is {size} bytes, more than a message may hold beside the rest of
// the answer to {request}", status 4 with `at` and `id`.
Bytes too_large(const Request& request, std::string_view list, std::uint64_t position,
                std::uint64_t size, std::optional<std::span<const std::uint8_t>> id);

// Lists without ids in their refusals.
struct NoId {
    template <class T>
    std::optional<std::span<const std::uint8_t>> operator()(const T&) const {
        return std::nullopt;
    }
};
// Lists whose items carry their `id`.
struct ById {
    template <class T>
    std::optional<std::span<const std::uint8_t>> operator()(const T& item) const {
        return std::span<const std::uint8_t>(item.id);
    }
};

namespace detail {
inline std::uint64_t max_of(std::optional<std::uint64_t> limit) {
    return limit && *limit ? *limit : UINT64_MAX;
}
}  // namespace detail

// Items start .. end (exclusive) while they fit; the first alone too large is refused at
// the shown position.
template <class SizeOf, class IdOf>
std::expected<std::uint64_t, Bytes> cut_forward(const Request& request, std::string_view list,
                                                std::uint64_t start, std::uint64_t end,
                                                std::uint64_t shown, std::uint64_t rest,
                                                std::optional<std::uint64_t> limit, SizeOf&& size,
                                                IdOf&& id) {
    if (end <= start) return 0;
    const std::uint64_t room = item_room(request, rest);
    const std::uint64_t max = detail::max_of(limit);
    std::uint64_t sum = 0;
    std::uint64_t i = 0;
    for (; i < max && start + i < end; ++i) {
        const std::uint64_t s = size(start + i);
        sum += s;
        if (sum > room) {
            if (i == 0) return std::unexpected(too_large(request, list, shown, s, id(start)));
            break;
        }
    }
    return i;
}

// Items end-1, end-2, ... 0 while they fit.
template <class SizeOf, class IdOf>
std::expected<std::uint64_t, Bytes> cut_back(const Request& request, std::string_view list,
                                             std::uint64_t end, std::uint64_t rest,
                                             std::optional<std::uint64_t> limit, SizeOf&& size,
                                             IdOf&& id) {
    const std::uint64_t room = item_room(request, rest);
    const std::uint64_t max = detail::max_of(limit);
    std::uint64_t sum = 0;
    std::uint64_t i = 0;
    for (; i < max && i < end; ++i) {
        const std::uint64_t s = size(end - 1 - i);
        sum += s;
        if (sum > room) {
            if (i == 0) return std::unexpected(too_large(request, list, end - 1, s, id(end - 1)));
            break;
        }
    }
    return i;
}

// One item of a reply with several lists: the list's name and the item's size.
struct KeyedLength {
    std::string_view list;
    std::uint64_t size;
};
struct Page {
    std::uint64_t start;
    std::uint64_t count;
    bool more;
    std::optional<std::uint64_t> next;
    bool operator==(const Page&) const = default;
};
struct TooLarge {
    std::string_view list;
    std::uint64_t position;
    std::uint64_t size;
    bool operator==(const TooLarge&) const = default;
};
std::expected<Page, TooLarge> cut_after(const Request& request, std::span<const KeyedLength> entries,
                                        std::uint64_t rest, std::optional<std::uint64_t> after,
                                        std::optional<std::uint64_t> limit);

// What a paged reply says beside its items.
struct PageEnd {
    bool more;
    std::optional<std::uint64_t> next;
    bool operator==(const PageEnd&) const = default;
};

template <class T>
std::uint64_t item_size(const T& item) {
    return encoded_len(item);
}

namespace detail {
// Keeps items [from, from + count) of the list, in order.
template <class T>
void trim(std::vector<T>& items, std::uint64_t from, std::uint64_t count) {
    from = std::min<std::uint64_t>(from, items.size());
    count = std::min<std::uint64_t>(count, items.size() - from);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(from + count), items.end());
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
}
}  // namespace detail

// Cuts an owned list in place to the page that starts at `after`.
template <class T, class IdOf = NoId>
std::expected<PageEnd, Bytes> page_after(const Request& request, std::string_view list,
                                         std::vector<T>& items, std::uint64_t rest,
                                         std::optional<std::uint64_t> after,
                                         std::optional<std::uint64_t> limit, IdOf id = {}) {
    const std::uint64_t start = after.value_or(0);
    const std::uint64_t length = items.size();
    auto c = cut_forward(
        request, list, start, length, start, rest, limit,
        [&](std::uint64_t i) { return item_size(items[i]); },
        [&](std::uint64_t i) { return id(items[i]); });
    if (!c) return std::unexpected(std::move(c.error()));
    detail::trim(items, start, *c);
    const bool more = start < length && start + *c < length;
    return PageEnd{more, more ? std::optional(start + *c) : std::nullopt};
}

// A list holding only the items before the cursor, oldest first: keeps the newest that fit;
// gives `more`.
template <class T, class IdOf = NoId>
std::expected<bool, Bytes> page_before(const Request& request, std::string_view list,
                                       std::vector<T>& items, std::uint64_t rest,
                                       std::optional<std::uint64_t> limit, IdOf id = {}) {
    const std::uint64_t length = items.size();
    auto c = cut_back(
        request, list, length, rest, limit, [&](std::uint64_t i) { return item_size(items[i]); },
        [&](std::uint64_t i) { return id(items[i]); });
    if (!c) return std::unexpected(std::move(c.error()));
    detail::trim(items, length - *c, *c);
    return *c != length;
}

// A window fetched from position `base` of a sequence of `total` items.
template <class T, class IdOf = NoId>
std::expected<PageEnd, Bytes> page_precut(const Request& request, std::string_view list,
                                          std::vector<T>& window, std::uint64_t rest,
                                          std::optional<std::uint64_t> after,
                                          std::optional<std::uint64_t> limit, std::uint64_t base,
                                          std::uint64_t total, IdOf id = {}) {
    const std::uint64_t s = after ? std::max(*after, base) : base;
    const std::uint64_t length = window.size();
    auto c = cut_forward(
        request, list, s - base, length, s, rest, limit,
        [&](std::uint64_t i) { return item_size(window[i]); },
        [&](std::uint64_t i) { return id(window[i]); });
    if (!c) return std::unexpected(std::move(c.error()));
    detail::trim(window, s - base, *c);
    const std::uint64_t whole = std::max(total, base + length);
    const bool more = s + *c < whole;
    return PageEnd{more, more ? std::optional(s + *c) : std::nullopt};
}

// One keyed length per item, in order.
template <class T>
void lens(const std::vector<T>& items, std::string_view list, std::vector<KeyedLength>& entries) {
    entries.reserve(entries.size() + items.size());
    for (const T& item : items) entries.push_back({list, item_size(item)});
}

// Trims one list of a combined sequence: it holds positions offset .. offset + its length.
template <class T>
void keep(std::vector<T>& items, std::uint64_t& offset, std::uint64_t start, std::uint64_t count) {
    const std::uint64_t first = offset;
    if (__builtin_add_overflow(offset, items.size(), &offset))
        velkaron_encoding::error::broken_invariant("a page's positions fit in 64 bits");
    const std::uint64_t end = start + count;
    const std::uint64_t from = std::clamp(start, first, offset) - first;
    const std::uint64_t to = std::clamp(end, first, offset) - first;
    detail::trim(items, from, to - from);
}

// Appends a further page's items; true when it held any.
template <class T>
bool extend_with(std::vector<T>& list, std::vector<T>&& other) {
    const bool any = !other.empty();
    list.insert(list.end(), std::make_move_iterator(other.begin()),
                std::make_move_iterator(other.end()));
    other.clear();
    return any;
}

// The `after` that steps past an item refused as too large, or none when asking again would
// not move.
std::optional<std::uint64_t> past_after(const Failed& failure, std::optional<std::uint64_t> after);
std::optional<Bytes> past_before(const Failed& failure,
                                 std::optional<std::span<const std::uint8_t>> before);

struct PagedNumbers {
    std::uint64_t list;
    std::uint64_t more;
    std::uint64_t next;
    bool operator==(const PagedNumbers&) const = default;
};
PagedNumbers paged_numbers(FieldTable reply, std::string_view list);

}  // namespace velkaron_interface::typed

namespace velkaron_interface {
using typed::page_room;
}  // namespace velkaron_interface

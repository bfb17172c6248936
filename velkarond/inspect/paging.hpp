#pragma once
// Paging of the inspection replies: the lists of a reply taken as one
// sequence in ascending field number, or a window gathered by the view.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "interface/typed/paging.hpp"

namespace velkarond::inspect {

using velkaron_interface::typed::Bytes;
using velkaron_interface::typed::Request;

// One paged list of a reply: its name and its items (none when absent).
template <class T>
struct Paged {
    std::string_view name;
    std::vector<T>* items;
};
template <class T>
Paged<T> paged(std::string_view name, std::vector<T>& items) {
    return {name, &items};
}
template <class T>
Paged<T> paged(std::string_view name, std::optional<std::vector<T>>& items) {
    return {name, items ? &*items : nullptr};
}

// Cuts the lists to the page that starts at `after`, sets `more` and
// `next`; an item that can never fit gives the refusal to send.
template <class Reply, class... T>
std::expected<void, Bytes> page(const Request& request, Reply& reply, std::optional<std::uint64_t> after,
                                std::optional<std::uint64_t> limit, Paged<T>... lists) {
    namespace typed = velkaron_interface::typed;
    std::vector<typed::KeyedLength> entries;
    (..., (lists.items ? typed::lens(*lists.items, lists.name, entries) : void()));
    // The reply's size without its items; the lists' own heads are in the
    // room every page keeps free.
    std::uint64_t items = 0;
    for (const auto& e : entries) items += e.size;
    const std::uint64_t whole = typed::encoded_len(reply);
    const std::uint64_t rest = whole > items ? whole - items : 0;
    auto cut = typed::cut_after(request, entries, rest, after, limit);
    if (!cut) return std::unexpected(typed::too_large(request, cut.error().list, cut.error().position,
                                                      cut.error().size, std::nullopt));
    std::uint64_t offset = 0;
    (..., (lists.items ? typed::keep(*lists.items, offset, cut->start, cut->count) : void()));
    reply.more = cut->more;
    reply.next = cut->next;
    return {};
}

}  // namespace velkarond::inspect

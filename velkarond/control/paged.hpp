#pragma once
// Paging done by the handlers: one list of a reply, or several lists taken
// as one sequence of items, cut to the page that starts at `after`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "interface/request.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/paging.hpp"

namespace velkarond::control::paged {

using velkaron_interface::typed::Bytes;
using velkaron_interface::typed::Request;

// A reply with one paged list: cut at `after`, then encoded.
template <class R, class T>
Bytes one_list(const Request& entry, R reply, std::vector<T> R::*list, std::string_view name,
               std::optional<std::uint64_t> after, std::optional<std::uint64_t> limit) {
    namespace paging = velkaron_interface::typed;
    std::vector<T> items = std::move(reply.*list);
    reply.*list = {};
    const std::uint64_t rest = paging::item_size(reply);
    auto end = paging::page_after(entry, name, items, rest, after, limit);
    if (!end) return std::move(end.error());
    reply.*list = std::move(items);
    reply.more = end->more;
    reply.next = end->next;
    return paging::reply_body(entry.name, reply);
}

// One list of a reply cut as part of a sequence of several; an optional
// list left out of the reply stays out.
template <class R, class T, class L = std::vector<T>>
struct Listed {
    L R::*member;
    std::string_view name;
};

namespace paged_detail {
template <class T>
std::vector<T> take(std::vector<T>& list) {
    std::vector<T> items = std::move(list);
    list = {};
    return items;
}
template <class T>
std::vector<T> take(std::optional<std::vector<T>>& list) {
    if (!list) return {};
    std::vector<T> items = std::move(*list);
    *list = std::vector<T>{};
    return items;
}
template <class T>
void put(std::vector<T>& list, std::vector<T>&& items) {
    list = std::move(items);
}
template <class T>
void put(std::optional<std::vector<T>>& list, std::vector<T>&& items) {
    if (list) *list = std::move(items);
}
}  // namespace paged_detail

// The reply's lists taken as one sequence of items in the order given: the
// page holds the items from `after` that fit beside the rest of the reply.
template <class R, class... T, class... L>
Bytes paged_lists(const Request& entry, R reply, std::optional<std::uint64_t> after,
                  std::optional<std::uint64_t> limit, Listed<R, T, L>... lists) {
    namespace paging = velkaron_interface::typed;
    std::tuple<std::vector<T>...> items{paged_detail::take(reply.*(lists.member))...};
    const std::uint64_t rest = paging::item_size(reply);
    std::vector<paging::KeyedLength> entries;
    std::apply([&](auto&... each) { (paging::lens(each, lists.name, entries), ...); }, items);
    auto page = paging::cut_after(entry, entries, rest, after, limit);
    if (!page) return paging::too_large(entry, page.error().list, page.error().position, page.error().size, std::nullopt);
    std::uint64_t offset = 0;
    std::apply(
        [&](auto&... each) {
            (paging::keep(each, offset, page->start, page->count), ...);
            (paged_detail::put(reply.*(lists.member), std::move(each)), ...);
        },
        items);
    reply.more = page->more;
    reply.next = page->next;
    return paging::reply_body(entry.name, reply);
}

}  // namespace velkarond::control::paged

#pragma once
// A reply with one paged list: the list cut to the page from `after` that
// fits beside the rest of the reply, then the reply encoded.

#include <optional>
#include <string_view>
#include <vector>

#include "interface/typed/paging.hpp"
#include "velkarond/control/typed.hpp"

namespace velkarond::control::typed {

template <class R, class T>
Bytes one_paged_list(const Request& entry, R reply, std::vector<T> R::*list, std::string_view name,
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

}  // namespace velkarond::control::typed

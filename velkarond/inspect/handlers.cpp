// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/inspect/handlers.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/inspect/paging.hpp"
#include "velkarond/inspect/views.hpp"

namespace velkarond::control::typed {

namespace {

namespace table = velkaron_interface::table;
namespace inspect = velkarond::inspect;

template <class Reply>
std::expected<Bytes, Failure> sent(const velkaron_interface::typed::Request& request, const Reply& reply) {
    return velkaron_interface::typed::reply_body(request.name, reply);
}

// Call it only when shown holds an error; the text is moved out of it into the Failure.
template <class Reply>
std::expected<Bytes, Failure> refused(inspect::Shown<Reply>& shown) {
    return std::unexpected(Failure(std::move(shown.error())));
}

// A view's reply with its lists cut to one page by `cut`.
template <class Reply, class Cut>
std::expected<Bytes, Failure> paged_reply(const velkaron_interface::typed::Request& request,
                                          inspect::Shown<Reply> shown, Cut cut) {
    if (!shown) return refused(shown);
    // cut shortens the lists inside the reply itself, so the encoding below sees the page and not
    // the full view. A cut that fails ends the request with its own error.
    auto done = cut(*shown);
    if (!done) return std::move(done.error());
    return sent(request, *shown);
}

// A view gathered from a window: the part of it that fits one message.
template <class Reply, class IdOf = velkaron_interface::typed::NoId>
std::expected<Bytes, Failure> window_reply(const velkaron_interface::typed::Request& request, std::string_view name,
                                           inspect::Shown<inspect::Window<Reply>> shown, auto& items,
                                           std::optional<std::uint64_t> after, std::optional<std::uint64_t> limit,
                                           IdOf id = {}) {
    if (!shown) return refused(shown);
    auto& w = *shown;
    // A reference into w.reply, so that whatever page_precut does to the list is also what gets
    // sent.
    auto& list = items(w.reply);
    // Finds the size of everything around the list: the full encoding less its items. With 1000
    // bytes in all and items of 300 and 400, 300 are left. If the items add up to as much as the
    // whole or more, 0 is passed, since the unsigned difference would wrap.
    const std::uint64_t whole = velkaron_interface::typed::encoded_len(w.reply);
    std::uint64_t sum = 0;
    for (const auto& item : list) sum += velkaron_interface::typed::item_size(item);
    // The list is already a slice of a longer one. w.start says where the slice begins and w.total
    // how many items there were before slicing; without them the end of the slice would pass for
    // the end of the list.
    auto end = velkaron_interface::typed::page_precut(request, name, list, whole > sum ? whole - sum : 0, after,
                                                      limit, w.start, w.total, id);
    if (!end) return std::move(end.error());
    w.reply.more = end->more;
    w.reply.next = end->next;
    return sent(request, w.reply);
}

}  // namespace

// Without minutes the grant lasts 60. A number outside 1 to 1440 returns the text from
// Inspection::grant; an earlier grant then stays as it was and bump is not reached.
Answer Handler<table::InspectOnArgs>::answer(table::InspectOnArgs args, const Hub& hub) {
    auto granted = hub->inspection.grant(args.minutes.value_or(60));
    if (!granted) co_return std::unexpected(Failure(std::move(granted.error())));
    hub->bump();
    table::InspectOnReply reply;
    reply.token = granted->token;
    reply.until = granted->until;
    co_return sent(table::INSPECT_ON, reply);
}

// Turning inspection off when it is already off succeeds too; was_on tells the two cases apart,
// and an expired grant counts as off. bump is called either way.
Answer Handler<table::InspectOffArgs>::answer(table::InspectOffArgs, const Hub& hub) {
    table::InspectOffReply reply;
    reply.was_on = hub->inspection.revoke();
    hub->bump();
    co_return sent(table::INSPECT_OFF, reply);
}

// args is taken by value, so the coroutine frame owns it and the lambda's reference to it holds
// for the whole call. The view is gathered first and cut afterwards, with one after and one limit
// for both lists. The other paged views work the same way.
Answer Handler<table::InspectArgs>::answer(table::InspectArgs args, const Hub& hub) {
    co_return paged_reply(table::INSPECT, inspect::answers::overview(*hub, args), [&](auto& r) {
        return inspect::page(table::INSPECT, r, args.after, args.limit, inspect::paged("others", r.others), inspect::paged("spaces", r.spaces));
    });
}

// When args.entry is given, the view fills value and none of these three lists, so page also gets
// lists that were not filled.
Answer Handler<table::InspectIdentityArgs>::answer(table::InspectIdentityArgs args, const Hub& hub) {
    co_return paged_reply(table::INSPECT_IDENTITY_VIEW, inspect::answers::identity(*hub, args), [&](auto& r) {
        return inspect::page(table::INSPECT_IDENTITY_VIEW, r, args.after, args.limit, inspect::paged("attached", r.attached),
                             inspect::paged("entries", r.entries), inspect::paged("stalled", r.stalled));
    });
}

Answer Handler<table::InspectSpaceArgs>::answer(table::InspectSpaceArgs args, const Hub& hub) {
    co_return paged_reply(table::INSPECT_SPACE_VIEW, inspect::answers::space(*hub, args), [&](auto& r) {
        return inspect::page(table::INSPECT_SPACE_VIEW, r, args.after, args.limit, inspect::paged("epochs", r.epochs),
                             inspect::paged("heads", r.heads), inspect::paged("kinds", r.kinds),
                             inspect::paged("members", r.members), inspect::paged("reach", r.reach));
    });
}

Answer Handler<table::InspectEntriesArgs>::answer(table::InspectEntriesArgs args, const Hub& hub) {
    // The auto& return type matters: a plain auto would return a copy, to which the reference in
    // window_reply could not bind.
    auto items = [](table::InspectEntriesReply& r) -> auto& { return r.entries; };
    co_return window_reply(table::INSPECT_ENTRIES, "entries", inspect::answers::entries(*hub, args), items,
                           args.after, args.limit);
}

Answer Handler<table::InspectEntryArgs>::answer(table::InspectEntryArgs args, const Hub& hub) {
    co_return paged_reply(table::INSPECT_ENTRY_VIEW, inspect::answers::entry(*hub, args), [&](auto& r) {
        return inspect::page(table::INSPECT_ENTRY_VIEW, r, args.after, args.limit, inspect::paged("children", r.children),
                             inspect::paged("ops", r.ops), inspect::paged("signatures", r.signatures));
    });
}

Answer Handler<table::InspectNodesArgs>::answer(table::InspectNodesArgs args, const Hub& hub) {
    auto items = [](table::InspectNodesReply& r) -> auto& { return r.nodes; };
    // Takes the same path as the entries request, except that ById replaces the default NoId. The
    // order behind the window is the one nodes sorts by: position first, then id.
    co_return window_reply(table::INSPECT_NODES, "nodes", inspect::answers::nodes(*hub, args), items,
                           args.after, args.limit, velkaron_interface::typed::ById{});
}

Answer Handler<table::InspectNodeArgs>::answer(table::InspectNodeArgs args, const Hub& hub) {
    // The lists may be unfilled here as well: a request with a path sets value alone, and fields
    // is set only when the id belongs to a node of the tree.
    co_return paged_reply(table::INSPECT_NODE, inspect::answers::node(*hub, args), [&](auto& r) {
        return inspect::page(table::INSPECT_NODE, r, args.after, args.limit, inspect::paged("fields", r.fields),
                             inspect::paged("history", r.history), inspect::paged("values", r.values));
    });
}

}  // namespace velkarond::control::typed

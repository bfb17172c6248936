/*
 * Lists the spaces a program may see and the members of one space, and cuts such lists into pages.
 * Each request first builds its full list of records while it has the core, then hands it to page,
 * which applies the start and limit fields and a size budget. Spaces and members are named by
 * handles made for the calling program.
 */
#include <set>

#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/names.hpp"

namespace velkarond::apps {

namespace listings_cpp {

std::string role_text(std::uint64_t role) {
    switch (role) {
        case 1: return "writer";
        case 2: return "admin";
        case 3: return "owner";
        // Role 0 and numbers not known here read as the weakest role.
        default: return "reader";
    }
}

Result paged(std::vector<Value> items, const Record& args, std::uint64_t start_key, std::uint64_t limit_key) {
    auto p = page(std::move(items), args, start_key, limit_key);
    if (!p) return std::unexpected(p.error());
    Record out = Record().with(2, Value(std::move(p->items)));
    if (p->more) out = std::move(out).with(3, std::uint64_t{1}).with(4, p->next);
    return out;
}

}  // namespace listings_cpp

// Takes items from start until the limit or PAGE_BUDGET is reached. With five items, start 2 and
// limit 2, the page holds items 2 and 3, more is set and next is 4; asking again from 4 gives the
// last item and no more.
std::expected<Page, No> page(std::vector<Value> items, const Record& request, std::uint64_t start_key,
                             std::uint64_t limit_key) {
    const auto read = [&](std::uint64_t key) -> std::expected<std::uint64_t, No> {
        const Value* v = request.get(key);
        // An absent field counts as 0: start at the beginning, or no limit.
        if (!v) return 0;
        if (!v->as_int() || v->as_int()->is_negative())
            return std::unexpected(no(MALFORMED, "field " + std::to_string(key) + " is an unsigned integer"));
        return static_cast<std::uint64_t>(v->as_int()->get());
    };
    auto start = read(start_key);
    if (!start) return std::unexpected(start.error());
    auto limit = read(limit_key);
    if (!limit) return std::unexpected(limit.error());
    Page out;
    out.next = *start;
    // A start at or past the end is no error: the page is empty and next repeats the start.
    if (items.size() <= *start) return out;
    std::size_t sum = 0;
    for (std::size_t i = *start; i < items.size(); ++i) {
        if (*limit != 0 && out.items.size() >= *limit) {
            out.more = true;
            break;
        }
        const std::size_t len = items[i].encoded_len();
        sum += len;
        // The budget ends a page only once it holds something. An item too large on its own
        // therefore first closes the page before it, and is refused when a page begins with it.
        if (!out.items.empty() && sum > PAGE_BUDGET) {
            out.more = true;
            break;
        }
        if (len > PAGE_BUDGET)
            return std::unexpected(no(TOO_LARGE, "item " + std::to_string(i) + " is too large for a message on its own"));
        out.items.push_back(std::move(items[i]));
    }
    out.next = *start + out.items.size();
    return out;
}

std::vector<Value> member_list(daemon::Daemon& hub, std::string_view program, const Id& space) {
    const std::string mine = names::my_name(hub);
    std::vector<Value> out;
    auto core = hub.core();
    // Stays empty without a local identity, and then no member is marked as this one.
    std::optional<Id> me;
    if (core->identity) me = core->identity->log.id();
    const auto contacts = core->contacts();
    const auto* open = whole(*core, space);
    if (!open) return out;
    std::set<Id> listed;
    for (const auto& [identity, added_role] : open->validity().members) {
        // An identity that appears more than once is listed once, at its first place. Its role
        // comes from role_of; the role it was added with is only the fallback.
        if (!listed.insert(identity).second) continue;
        std::string name;
        if (identity == me) {
            name = mine;
        } else {
            for (const auto& c : contacts) {
                // The first matching contact decides: its display name, or the suggested name when
                // that is empty. A member who is no contact gets an empty name.
                if (c.identity != identity) continue;
                name = c.display_name;
                if (name.empty() && c.suggested_name) name = *c.suggested_name;
                break;
            }
        }
        const std::uint64_t role = open->role_of(identity).value_or(added_role);
        const Handle h = member_handle(hub, program, space, identity);
        Record r = Record()
                       .with(1, Bytes(h.begin(), h.end()))
                       .with(2, std::move(name))
                       .with(3, listings_cpp::role_text(role));
        if (identity == me) r = std::move(r).with(4, std::uint64_t{1});
        if (open->has_left(identity)) r = std::move(r).with(5, std::uint64_t{1});
        out.emplace_back(std::move(r));
    }
    return out;
}

Result spaces(daemon::Daemon& hub, const Conn& conn, const Record& args) {
    // The family is set by hello, so its absence means the program has not introduced itself.
    if (!conn.family) return std::unexpected(hello_first());
    const auto shown = visible(hub, conn.program);
    std::vector<Value> items;
    {
        auto core = hub.core();
        for (const auto& v : shown) {
            const Handle h = space_handle(hub, conn.program, v.space);
            Record r = Record()
                           .with(1, Bytes(h.begin(), h.end()))
                           .with(2, local_name(*core, v.space))
                           .with(3, Bytes(v.root.begin(), v.root.end()));
            // A visible space that whole does not return is still listed, only without an owner.
            if (const auto* open = whole(*core, v.space)) {
                for (const auto& [identity, role] : open->validity().members) {
                    if (role != 3) continue;
                    // Made from the same inputs as in member_list, so a program can match this
                    // owner against field 1 of a member.
                    const Handle owner = member_handle(hub, conn.program, v.space, identity);
                    r = std::move(r).with(4, Bytes(owner.begin(), owner.end()));
                    break;
                }
            }
            if (v.may_write) r = std::move(r).with(5, std::uint64_t{1});
            items.emplace_back(std::move(r));
        }
    }
    return listings_cpp::paged(std::move(items), args, 1, 2);
}

Result members(daemon::Daemon& hub, const Conn& conn, const Record& args) {
    auto space = space_of(hub, conn, args, 1);
    if (!space) return std::unexpected(space.error());
    // Paging starts at field 2 because field 1 names the space; spaces, which takes none, uses 1
    // and 2. If the space closes in between, the list is simply empty.
    return listings_cpp::paged(member_list(hub, conn.program, space->space), args, 2, 3);
}

}  // namespace velkarond::apps

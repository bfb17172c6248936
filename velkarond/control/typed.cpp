/*
 * Turns one request message into one encoded reply, choosing the code by request number. ANSWERERS
 * pairs each number with a routine instantiated for that request's argument type, which reads the
 * arguments, runs the handler and shapes its outcome. Arguments that cannot be read end the
 * routine early as an error reply, before the handler runs. A null routine means that no handler
 * answers the number, so callers test the lookup before calling.
 */
#include "velkarond/control/typed.hpp"

#include "interface/request.hpp"
#include "velkarond/control/handlers.hpp"

namespace velkarond::control::typed {

namespace {

namespace table = velkaron_interface::table;

template <class A>
asio::awaitable<Bytes> answering(const Hub& hub, Walk& walk,
                                 std::span<const std::uint8_t> message) {
    const Request& entry = table::Ask<A>::entry();
    auto args = table::Ask<A>::read_args(walk, message);
    if (!args) co_return refused(args.error());
    auto outcome = co_await Handler<A>::answer(std::move(*args), hub);
    co_return answered(entry, std::move(outcome));
}

// Streams are served by the server itself; a retired request by nobody.
template <class A>
constexpr Routine routine_of() {
    if constexpr (!velkaron_interface::typed::TypedRecord<A>) {
        return nullptr;  // a retired request's records are only its table entry
    } else {
        // The else branch is discarded for streams and retired requests, so answering<A> is not
        // instantiated and they need no Handler.
        if constexpr (table::Ask<A>::entry().stream || table::Ask<A>::entry().retired) return nullptr;
        else return &answering<A>;
    }
}

}  // namespace

#define VELKARON_DETAIL_ANSWERER(number, name, CONSTANT, paging, Args, Reply) \
    Answerer{number, routine_of<table::Args>()},
const std::array<Answerer, table::REQUESTS.size()> ANSWERERS{
    VELKARON_TABLE_REQUESTS(VELKARON_DETAIL_ANSWERER)};
#undef VELKARON_DETAIL_ANSWERER

bool has_handler(std::uint64_t number) {
    return answerer(number) != nullptr;
}

Routine answerer(std::uint64_t number, Answerers rows) {
    for (const auto& row : rows)
        if (row.number == number) return row.routine;
    return nullptr;
}

Bytes refused(const Failed& failed) {
    return velkaron_interface::error_reply(failed.status, failed.message);
}

asio::awaitable<Bytes> refusing(Failed failed) {
    co_return refused(failed);
}

Bytes answered(const Request& entry, std::expected<Bytes, Failure> outcome) {
    // Past this line outcome holds a reply in either case, which is why it can be dereferenced
    // below.
    if (!outcome) outcome = failed(capitalized(entry.name, std::move(outcome.error())));
    return checked(entry, std::move(*outcome));
}

}  // namespace velkarond::control::typed

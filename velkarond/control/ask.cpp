/*
 * Sends control requests to the daemon's endpoint from a plain blocking call. The blocking entry
 * starts a runtime and waits on a loop that takes a request from the pager, sends it over a fresh
 * connection and gives the reply back to the pager. The loop ends when the pager has no further
 * request, wants no further page, or something fails. The joined result stays in the caller's
 * pager, so success here returns no value.
 */
#include "velkarond/control/ask.hpp"

#include "velkarond/transport/transport.hpp"

namespace velkarond::control {

namespace {

asio::awaitable<std::expected<void, AskError>> pages(velkaron_platform::runtime::Handle runtime,
                                                     std::filesystem::path endpoint,
                                                     velkaron_interface::client::Paging& pager) {
    for (;;) {
        auto request = pager.next();
        if (!request) {
            co_return std::visit([](auto e) { return std::unexpected(AskError(std::move(e))); },
                                 std::move(request.error()));
        }
        // An empty optional is the pager's normal end, not an error.
        if (!*request) co_return std::expected<void, AskError>{};
        auto reply = co_await asking(runtime, endpoint, **request);
        if (!reply) co_return std::unexpected(AskError(std::move(reply.error())));
        auto took = pager.took(*reply);
        if (!took) {
            // The pager's error is a variant of its own, so each alternative is rewrapped as an
            // AskError.
            co_return std::visit([](auto e) { return std::unexpected(AskError(std::move(e))); },
                                 std::move(took.error()));
        }
        if (!*took) co_return std::expected<void, AskError>{};
    }
}

}  // namespace

// The endpoint and the request are borrowed, so they must outlive the awaited call. The loop above
// keeps both in its own frame while it waits.
asio::awaitable<std::expected<Bytes, Error>> asking(
    const velkaron_platform::runtime::Handle& runtime, const std::filesystem::path& endpoint,
    std::span<const std::uint8_t> request, velkaron_platform::seqpacket::Retry retry) {
    auto halves = co_await transport::connect(runtime, endpoint, std::move(retry));
    if (!halves) co_return std::unexpected(std::move(halves.error()));
    if (auto sent = co_await halves->writer.send(request); !sent)
        co_return std::unexpected(std::move(sent.error()));
    auto item = co_await halves->reader.recv();
    if (auto* bytes = std::get_if<Bytes>(&item)) co_return std::move(*bytes);
    if (std::holds_alternative<transport::TooLarge>(item))
        co_return std::unexpected(Error("the daemon's reply was larger than a message"));
    if (auto* e = std::get_if<Error>(&item)) co_return std::unexpected(std::move(*e));
    co_return std::unexpected(Error("the daemon closed the connection"));
}

std::expected<void, AskError> ask(const std::filesystem::path& endpoint,
                                  velkaron_interface::client::Paging& pager) {
    // Declared outside the try block so that the runtime outlives it, while a std::system_error
    // from starting it still becomes an ordinary error.
    std::optional<velkaron_platform::runtime::Runtime> runtime;
    try {
        runtime.emplace(1, "velkarond-ask");
    } catch (const std::system_error& e) {
        return std::unexpected(AskError(Error(e.what(), e.code())));
    }
    auto handle = runtime->handle();
    // Blocks until the loop is done, which keeps the borrowed pager and the local runtime valid
    // throughout.
    return handle.block_on(pages(handle, endpoint, pager));
}

}  // namespace velkarond::control

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/contacts/saving.hpp"

#include <utility>

#include "velkarond/contacts/attachments.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::contacts {

std::expected<velkaron_blob::reference::BlobRef, Error> attachment_blob(
    const velkaron_space::relationship::Message& message, std::uint64_t index) {
    // Counts from 0: with two attachments, 0 and 1 are taken and 2 is refused.
    if (index >= message.attachments.size()) return std::unexpected(Error("that message has no such attachment"));
    auto blob = velkaron_blob::reference::BlobRef::from_record(message.attachments[index].content);
    if (!blob) return std::unexpected(Error("that attachment cannot be read"));
    return *blob;
}

asio::awaitable<std::expected<std::expected<std::uint64_t, Error>, Error>> save_from(
    std::shared_ptr<daemon::Daemon> hub, velkaron_blob::reference::BlobRef blob, std::optional<Key32> person,
    std::string to) {
    using Out = std::expected<std::expected<std::uint64_t, Error>, Error>;
    auto store = hub->net ? hub->net->objects : nullptr;
    // This error is an outer one, as when the task does not finish; a failed write is reported in
    // the inner result.
    if (!store) co_return Out(std::unexpected(Error("the object store is not open")));
    // Everything is captured by value because the work runs on another thread, and the shared hub
    // keeps the daemon alive until it ends.
    auto work = [hub, store, blob, person, to = std::move(to)]() -> std::expected<std::uint64_t, Error> {
        constexpr auto priority = velkaron_link::session::Priority::Interactive;
        auto fetcher = person ? fetch::Fetcher::from_contact(hub, priority, *person) : fetch::Fetcher(hub, priority);
        velkaron_blob::reader::BlobReader reader(*store, fetcher, blob);
        // The writer pulls the content through the reader, which may have to wait for chunks from
        // another device. That is why this runs on the blocking pool and not in the coroutine.
        auto wrote = write_new(to, std::ref(reader));
        if (!wrote) return std::unexpected(wrote.error());
        // The size is the one the blob reference states, not a count of bytes taken from the
        // write.
        return blob.size;
    };
    auto ran = co_await hub->runtime.spawn_blocking(std::move(work));
    if (!ran) co_return Out(std::unexpected(Error("saving the attachment stopped: " + ran.error().message)));
    // Success of the task only: the inner result may still hold the error of the write.
    co_return Out(std::move(*ran));
}

asio::awaitable<std::expected<Saved, Error>> save_attachment(std::shared_ptr<daemon::Daemon> hub, Ref who, Ref id,
                                                             std::uint64_t index, std::string to) {
    using Out = std::expected<Saved, Error>;
    // Refused contacts stop here, before the message is looked up or any content fetched.
    const auto contact = listed_ref(*hub, who);
    if (!contact) co_return Out(std::unexpected(contact.error()));
    const auto message = message_in(*hub, *contact, id);
    if (!message) co_return Out(std::unexpected(message.error()));
    const auto blob = attachment_blob(*message, index);
    if (!blob) co_return Out(std::unexpected(blob.error()));
    // `to` is passed as a copy because the answer below still needs the path.
    auto saved = co_await save_from(hub, *blob, contact->identity, to);
    // The two levels of error are folded into one for the client: first the task, then the write.
    if (!saved) co_return Out(std::unexpected(saved.error()));
    if (!*saved) co_return Out(std::unexpected(saved->error()));
    co_return Saved{std::move(to), **saved};
}

}  // namespace velkarond::contacts

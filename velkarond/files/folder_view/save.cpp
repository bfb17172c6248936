// Saving one file of the folder view, current or an older version, to a
// new local file: nothing is replaced, and a failed save leaves nothing.

#include "velkarond/contacts/attachments.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/file_history.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

// The content is chosen while core is held; reading blobs and writing the local file then happen
// in a blocking task. Success gives the local path and the size of the content.
asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> save(std::shared_ptr<Hub> hub, std::string path,
                                                                     std::string to,
                                                                     std::optional<std::uint64_t> version) {
    auto at = resolve(*hub, path);
    if (!at) co_return std::unexpected(at.error());
    if (at->place.category() || at->kind != kind::FILE) {
        co_return std::unexpected(Error(path + " is not a file; save one file at a time"));
    }
    // Filled with a copy, because core is released at the end of the block below, before the wait
    // on the blocking task.
    std::optional<Content> content;
    {
        auto core = hub->core();
        auto holder = open(*core, at->space);
        if (!holder) co_return std::unexpected(holder.error());
        // A version number decides alone: it goes through the file history, and a conflict value
        // in the path plays no part.
        if (version) {
            auto w = file_history::version_of(**holder, at->node, *version, path);
            if (!w) co_return std::unexpected(w.error());
            content = std::move(w->content);
        } else {
            const auto values = view_of(*core, **holder).content(at->node);
            // Without a conflict value the last version is the current one. With a value, only the
            // version with that entry will do; if none matches, current stays null and the save
            // fails instead of writing some other version.
            const velkaron_space::files::Version* current = values.empty() ? nullptr : &values.back();
            if (at->value) {
                current = nullptr;
                for (const auto& v : values) {
                    if (v.entry == *at->value) current = &v;
                }
            }
            if (current) content = current->content;
        }
    }
    if (!content) co_return std::unexpected(Error(path + " has nothing in it to save"));
    // The task below dereferences both pointers when it reads a blob, so they are tested before it
    // starts.
    if (!hub->net || !hub->net->objects) co_return std::unexpected(Error("the object store is not open"));
    // Captures its own copies, as it runs outside this coroutine. Inline bytes are written
    // directly, while a blob is streamed through a reader over the object store and a fetcher for
    // the owner of the place.
    auto saving = [hub, to, c = *content, whose = Source::of(at->place)]() -> Result<void> {
        if (const auto* bytes = c.as_inline()) return contacts::write_new(to, std::span<const std::uint8_t>(*bytes));
        auto ref = velkaron_blob::reference::from_space(*c.as_blob());
        if (!ref) return std::unexpected(Error(std::string(ref.error().message())));
        auto fetch = fetcher_for(hub, whose);
        velkaron_blob::reader::BlobReader reader(*hub->net->objects, *fetch, *ref);
        // The reader is passed by reference; it and the fetcher are locals here, and they last
        // until write_new returns.
        return contacts::write_new(to, std::ref(reader));
    };
    auto written = co_await blocking(*hub, std::move(saving));
    if (!written) co_return std::unexpected(written.error());
    co_return std::pair{to, content->size()};
}

}  // namespace velkarond::onefolder

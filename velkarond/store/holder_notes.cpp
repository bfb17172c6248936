// Saving a holder's succession notes: numbered when prepared, written now or
// on the blocking pool, never replacing newer notes with older ones.

#include "platform/private_file.hpp"
#include "platform/runtime.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

NotesSave Holder::notes_to_save() {
    changes += 1;
    notes_seq += 1;
    NotesSave save;
    save.bytes = succession::write_notes(notes);
    save.path = notes_path;
    save.saved = notes_saved;
    save.space = id;
    save.number = notes_seq;
    save.ops = ops_;
    return save;
}

void Holder::save_notes() { notes_to_save().write(); }

void NotesSave::write() const {
    if (auto written = write_checked(); !written) {
        core_log().warn("space {}: keeping its notes: {}", short_id(space), written.error().message());
    }
}

Result<void> NotesSave::write_checked() const {
    std::lock_guard hold(saved->lock);
    if (saved->number >= number) return {};
    if (failed) return std::unexpected(Error(bytes));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto& file_ops = ops ? *ops : velkaron_platform::file_ops::system_ops();
    auto written = velkaron_platform::private_file::write(file_ops, path, std::span(data, bytes.size()));
    if (!written) return std::unexpected(Error(written.error().message()));
    saved->number = number;
    return {};
}

void NotesSave::write_later() const {
    namespace runtime = velkaron_platform::runtime;
    auto handle = runtime::current();
    if (!handle) {
        write();
        return;
    }
    (void)handle->spawn([h = *handle, save = *this]() mutable -> asio::awaitable<void> {
        // The blocking write holds its own copy: a runtime that stops drops
        // this frame while the write may still run.
        auto writing = h.spawn_blocking([save = std::move(save)] { save.write(); });
        (void)co_await std::move(writing);
    });
}

}  // namespace velkarond::core

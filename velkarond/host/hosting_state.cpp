/*
 * Holds the mailbox stores of hosted people, one directory for each person, named by the id in
 * hex. Hosted::load() reads what is already on disk, and open_store() adds a person later. The
 * stores and the map of odd directory names share one mutex, which dir_of() takes by itself.
 */
#include "velkarond/host/hosting_state.hpp"

#include <system_error>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/mailbox.hpp"

namespace velkarond::hosting {

namespace hosting_state {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace hosting_state

std::optional<PersonId> person_of_name(std::string_view name) {
    if (name.size() != 64) return std::nullopt;
    PersonId id{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hosting_state::hex_digit(name[2 * i]);
        const int lo = hosting_state::hex_digit(name[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The digits "0a" give 0 * 16 + 10 = 10, and "fF" give 15 * 16 + 15 = 255.
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

std::shared_ptr<Hosted> Hosted::load(const std::filesystem::path& dir) {
    auto h = std::make_shared<Hosted>();
    h->dir = dir;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that is missing or cannot be read gives an empty state, not a failure.
    if (ec) return h;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        const auto person = person_of_name(name);
        if (!person) continue;
        auto store = mailbox::Store::load(it->path());
        store.set_hosted();
        h->stores.insert_or_assign(*person, std::move(store));
        // Names are case-sensitive here: the marker and the removal use the
        // directory the store came from.
        if (name != velkaron_encoding::text::hex(*person)) {
            h->loaded_from_.insert_or_assign(*person, it->path());
        } else {
            // Two directories may differ in letter case alone; the later one replaces the store,
            // so the path of the earlier one must go too.
            h->loaded_from_.erase(*person);
        }
    }
    return h;
}

std::filesystem::path Hosted::dir_of(const PersonId& person) {
    std::lock_guard lock(mutex);
    if (const auto found = loaded_from_.find(person); found != loaded_from_.end()) return found->second;
    return dir / velkaron_encoding::text::hex(person);
}

Hosted* state(daemon::Daemon& hub) { return hub.mailbox ? hub.mailbox->hosted.get() : nullptr; }

void open_store(daemon::Daemon& hub, const PersonId& person) {
    auto* h = state(hub);
    if (!h) return;
    // dir_of() locks the mutex, so it is asked before the lock below is taken.
    const auto path = h->dir_of(person);
    std::lock_guard lock(h->mutex);
    // An open store stays as it is: a fresh load from disk would drop what it holds unsaved.
    if (h->stores.contains(person)) return;
    auto store = mailbox::Store::load(path);
    store.set_hosted();
    h->stores.emplace(person, std::move(store));
}

void network_changed(daemon::Daemon& hub) {
    auto* h = state(hub);
    if (!h) return;
    // Counted before the wake, so whoever wakes finds the new number.
    h->network_changes.fetch_add(1);
    h->wake.notify_one();
}

}  // namespace velkarond::hosting

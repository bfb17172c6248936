// Contact lookups: this device's identity, a contact named by the user,
// a contact known by identity.

#include "velkarond/contacts/records.hpp"

#include <algorithm>
#include <variant>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::contacts {

namespace records_lookup {

std::string quoted(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

// `lowered` is set exactly when the reference is a name; without it the reference is an id, and
// names are not looked at.
bool matches(const ContactRecord& c, const Ref& r, const std::optional<std::string>& lowered) {
    if (!lowered) return r.is_id(c.identity);
    if (lower(c.display_name) == *lowered) return true;
    // Lets a person type the short id where a name is expected.
    return *lowered == velkaron_interface::hex(std::span(c.identity).first<8>());
}

// Returns a copy, so the lock is released before the caller compares names or builds errors.
std::vector<ContactRecord> all_records(daemon::Daemon& hub) {
    auto core = hub.core();
    return core->contacts();
}

}  // namespace records_lookup

std::expected<Key32, Error> identity(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Error("this device does not belong to anyone"));
    return core->identity->log.id();
}

std::expected<ContactRecord, Error> find_in(std::span<const ContactRecord> records, const Ref& r) {
    std::optional<std::string> lowered;
    // Lowered once here instead of once for each record.
    if (const auto* name = std::get_if<Ref::Name>(&r.form())) lowered = lower(name->text);
    const ContactRecord* found = nullptr;
    for (const auto& c : records) {
        if (c.marker || !records_lookup::matches(c, r, lowered)) continue;
        // A second match ends the search with an error, so the order of the records never decides
        // who is meant. With contacts "Anna" and "anna", either spelling fails and an id is
        // needed.
        if (found) {
            return std::unexpected(Error("more than one contact is called " + records_lookup::quoted(r.text()) +
                                         ": give their id instead"));
        }
        found = &c;
    }
    if (!found) return std::unexpected(Error("no contact called " + records_lookup::quoted(r.text())));
    return *found;
}

std::expected<ContactRecord, Error> find_ref(daemon::Daemon& hub, const Ref& r) {
    const auto records = records_lookup::all_records(hub);
    return find_in(records, r);
}

std::expected<ContactRecord, Error> find(daemon::Daemon& hub, std::string_view text) {
    return find_ref(hub, velkaron_interface::reference(text));
}

namespace records_lookup {

std::expected<ContactRecord, Error> listed_as(daemon::Daemon& hub, const Ref& r, std::string_view given) {
    auto found = find_ref(hub, r);
    if (!found) return found;
    // Tested before the rendezvous is told, so a refused person is not marked as in use.
    if (found->refused) return std::unexpected(Error("you have refused " + std::string(given)));
    // A daemon without a rendezvous still answers lookups.
    if (hub.rendezvous) hub.rendezvous->use_contact(found->identity);
    return found;
}

}  // namespace records_lookup

std::expected<ContactRecord, Error> listed_ref(daemon::Daemon& hub, const Ref& r) {
    return records_lookup::listed_as(hub, r, held(r));
}

std::expected<ContactRecord, Error> listed(daemon::Daemon& hub, std::string_view text) {
    return records_lookup::listed_as(hub, velkaron_interface::reference(text), text);
}

std::string held(const Ref& r) {
    if (const auto* name = std::get_if<Ref::Name>(&r.form())) return name->text;
    // Built by count, since a string made from the literal "\0" would be empty. An id of 0A1B...
    // becomes a NUL followed by 0a1b..., which keeps it apart from a name spelled with the same
    // digits.
    std::string out(1, '\0');
    std::string hex = r.text();
    std::ranges::transform(hex, hex.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out + hex;
}

std::optional<Known> known(daemon::Daemon& hub, const Key32& id) {
    const auto records = records_lookup::all_records(hub);
    for (const auto& c : records) {
        if (c.identity != id) continue;
        // Name and relationship come from this first record, but `connects` is worked out over all
        // of them, so another record of the same person can turn it off.
        return Known{c.display_name, c.relationship, velkaron_space::account::connects(records, id)};
    }
    return std::nullopt;
}

}  // namespace velkarond::contacts

// Contact settings: trust, refusal and introductions, the category, the
// name this account gives, and whether this account's hosts are named.

#include "velkarond/contacts/settings.hpp"

#include <array>
#include <utility>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/names/pictures.hpp"

namespace velkarond::contacts {

namespace contact_settings {

using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;

std::string quoted(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

// Ties the word a client sends to one field of the contact node and the value written there. Two
// words share each field, so a setting is undone by writing the other value, not by removing the
// field.
struct Setting {
    std::string_view key;
    std::uint64_t field;
    std::uint64_t value;
};

// "refuse" writes 1 to field 8 and "unrefuse" writes 0 to the same field. A new row must keep
// clear of fields 2 and 9, which rename and set_category write with text.
constexpr std::array<Setting, 6> settings{{
    {"trust", 7, 1},
    {"hosts-only", 7, 0},
    {"refuse", 8, 1},
    {"unrefuse", 8, 0},
    {"introductions", 6, 1},
    {"no-introductions", 6, 0},
}};

// Fails while the core has no account id, so a write to the contact node stops here before any
// operation is built.
std::expected<Key32, Error> account_of(daemon::Daemon& hub) {
    auto core = hub.core();
    const auto id = core->account_id();
    if (!id) return std::unexpected(Error("the account space is not here yet"));
    return *id;
}

// Sets one field of the person's contact node in the account space.
std::expected<void, Error> write_field(daemon::Daemon& hub, const Key32& person, std::uint64_t field, Value value) {
    const auto account = account_of(hub);
    if (!account) return std::unexpected(account.error());
    std::vector<core::SpaceOp> ops;
    {
        // The handle from hub.core() lives only for this block, which builds the operations. It is
        // gone before write_and_push gets the hub. The span covers the one local change, so that
        // change has to outlive the contact_ops call.
        auto core = hub.core();
        const velkaron_space::account::Change change{field, std::move(value)};
        ops = core->contact_ops(person, std::span(&change, 1));
    }
    auto wrote = hub.write_and_push(*account, std::move(ops));
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

}  // namespace contact_settings

// The contact is looked up before the word, so an unknown contact is reported even when the word
// is unknown too. Nothing is written unless both are found.
std::expected<ContactReply, Error> set(daemon::Daemon& hub, const Ref& who, std::string_view key) {
    const auto c = find_ref(hub, who);
    if (!c) return std::unexpected(c.error());
    const auto* s = std::ranges::find(contact_settings::settings, key, &contact_settings::Setting::key);
    if (s == contact_settings::settings.end()) {
        return std::unexpected(Error(contact_settings::quoted(key) + " is not a setting"));
    }
    auto wrote = contact_settings::write_field(hub, c->identity, s->field,
                                               contact_settings::Value(contact_settings::Int::from_unsigned(s->value)));
    if (!wrote) return std::unexpected(wrote.error());
    // Comes after the write has succeeded, so that a check of the peers can see the new value. The
    // hub may have no sessions, and then the write alone is enough.
    if (hub.sessions) hub.sessions->peers_changed();
    ContactReply reply;
    // A refusal lists the groups that still name this account's hosts to them.
    if (key == "refuse") reply.reach = groups::naming_hosts_shown(*hub.core(), c->identity);
    return reply;
}

// Only the trimmed text is checked, stored and sent back: " Work " becomes "Work". Since the
// category stands for a single folder, "a/b", "." and ".." are refused, as is a text that is blank
// after trimming.
std::expected<ContactReply, Error> set_category(daemon::Daemon& hub, const Ref& who, std::string_view category) {
    const auto c = find_ref(hub, who);
    if (!c) return std::unexpected(c.error());
    const std::string trimmed(trim(category));
    if (trimmed.empty()) return std::unexpected(Error("a category cannot be empty"));
    if (trimmed.find('/') != std::string::npos || trimmed == "." || trimmed == "..") {
        return std::unexpected(
            Error("a category is a folder's name, so it cannot be " + contact_settings::quoted(trimmed)));
    }
    auto wrote = contact_settings::write_field(hub, c->identity, 9, contact_settings::Value(trimmed));
    if (!wrote) return std::unexpected(wrote.error());
    ContactReply reply;
    reply.category = trimmed;
    return reply;
}

// Has two paths. A name with text is checked against the other contacts, written and echoed. A
// blank one clears the field, and the contact is then read again to learn what it is now shown as.
std::expected<ContactReply, Error> rename(daemon::Daemon& hub, const Ref& who, std::string_view name) {
    const auto c = find_ref(hub, who);
    if (!c) return std::unexpected(c.error());
    const std::string trimmed(trim(name));
    ContactReply reply;
    if (!trimmed.empty()) {
        if (trimmed.find('\n') != std::string::npos) return std::unexpected(Error("a name is one line"));
        const auto lowered = lower(trimmed);
        std::vector<ContactRecord> records;
        {
            // The records are taken out in a block of their own, so the core handle is released
            // before the loop and before write_field asks for the core again.
            auto core = hub.core();
            records = core->contacts();
        }
        for (const auto& other : records) {
            // Names are compared in lower case, so "anna" is refused if someone else is shown as
            // "Anna". The contact itself is skipped, which lets a rename change only the case of
            // its present name.
            if (other.identity != c->identity && lower(other.display_name) == lowered) {
                return std::unexpected(
                    Error("you already call someone else " + contact_settings::quoted(trimmed)));
            }
        }
        auto wrote = contact_settings::write_field(hub, c->identity, 2, contact_settings::Value(trimmed));
        if (!wrote) return std::unexpected(wrote.error());
        reply.name = trimmed;
        return reply;
    }
    // An empty text is written to the name field; the field is not taken out. The check for
    // duplicates does not run on this path.
    auto wrote = contact_settings::write_field(hub, c->identity, 2, contact_settings::Value(std::string_view{}));
    if (!wrote) return std::unexpected(wrote.error());
    // The record in c was read before the write and still holds the old name. The new look-up goes
    // by the first eight bytes of the id, as 16 hex digits, because who may hold the very name
    // that was just dropped.
    const auto now = find_ref(hub, Ref(Ref::Name{velkaron_interface::hex(std::span(c->identity).first<8>())}));
    if (!now) return std::unexpected(now.error());
    reply.name = now->display_name;
    reply.own = now->named;
    reply.suggested = now->suggested_name;
    reply.picture = names::picture(hub.paths.data_dir, now->picture);
    return reply;
}

// The hub pointer and the reference are taken by value, so the coroutine's frame keeps both alive
// across the awaits below. A refused contact is turned away whether share is true or false.
asio::awaitable<std::expected<ContactReply, Error>> name_hosts(std::shared_ptr<daemon::Daemon> hub, Ref who,
                                                               bool share) {
    using Out = std::expected<ContactReply, Error>;
    const auto c = find_ref(*hub, who);
    if (!c) co_return Out(std::unexpected(c.error()));
    if (c->refused) {
        // A name as typed, else the id in hex: never the NUL-marked form.
        const auto* name = std::get_if<Ref::Name>(&who.form());
        co_return Out(std::unexpected(
            Error("you have refused " + (name ? name->text : velkaron_interface::hex(c->identity)))));
    }
    ContactReply reply;
    if (share) {
        auto shared = co_await mailbox::share_reach(*hub, c->relationship);
        if (!shared) co_return Out(std::unexpected(shared.error()));
        // Waiting and having no host are answers to the client, not errors. Only a failed
        // share_reach ends in an error.
        switch (*shared) {
            case mailbox::ShareOutcome::Named: reply.named = "named"; break;
            case mailbox::ShareOutcome::NoHost: reply.named = "no host"; break;
            case mailbox::ShareOutcome::Waiting: reply.named = "waiting"; break;
        }
        co_return reply;
    }
    // The false says no to naming the hosts. The reply then reads "none", which differs from the
    // "no host" that sharing can give.
    auto said = co_await mailbox::say_reach(*hub, c->relationship, false);
    if (!said) co_return Out(std::unexpected(said.error()));
    reply.named = "none";
    co_return reply;
}

asio::awaitable<std::expected<ContactReply, Error>> no_host(std::shared_ptr<daemon::Daemon> hub, Ref who,
                                                            std::string host) {
    using Out = std::expected<ContactReply, Error>;
    const auto c = find_ref(*hub, who);
    if (!c) co_return Out(std::unexpected(c.error()));
    // The typed host name is turned into a key first, so an unknown host fails before anything is
    // asked of the contact's relationship.
    const auto key = mailbox::host_by_name(*hub, host);
    if (!key) co_return Out(std::unexpected(key.error()));
    auto taken = co_await mailbox::take_out_host(*hub, c->relationship, *key);
    if (!taken) co_return Out(std::unexpected(taken.error()));
    ContactReply reply;
    // A host that was not on the list is no failure: take_out_host gives false and the client
    // reads "not named".
    reply.named = *taken ? "taken out" : "not named";
    co_return reply;
}

}  // namespace velkarond::contacts

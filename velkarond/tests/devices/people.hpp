#pragma once
// What people do with each other through their devices' control sockets:
// inviting and accepting by the invitation's text, the contact lists, and
// the conversation with a contact (messages, reactions, read marks), read
// back as the views a test compares.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velkarond/tests/devices/world.hpp"

namespace testbed {

// A reference by the short id a list shows.
template <std::size_t N>
Reference ref_of(const std::array<std::uint8_t, N>& id) {
    return Reference::id(velkaron_interface::typed::Bytes(id.begin(), id.end()));
}

// An invitation made on `d`, in its text form.
inline Reply<std::string> invite(const Device& d) {
    auto made = d.ask<table::InviteReply>(table::InviteArgs{});
    if (!made) return std::unexpected(made.error());
    return made->code;
}

// The invitation's text typed on `d`; the name the new contact got.
inline Reply<std::string> accept(const Device& d, const std::string& code) {
    table::AcceptArgs args;
    args.code = code;
    auto taken = d.ask<table::AcceptReply>(args);
    if (!taken) return std::unexpected(taken.error());
    return taken->name;
}

// The contacts `d` lists; none when they cannot be had.
inline std::vector<table::Contact> contacts(const Device& d) {
    auto listed = d.ask<table::ContactsReply>(table::ContactsArgs{});
    return listed ? listed->contacts : std::vector<table::Contact>{};
}

// The contact `d` lists by that name, when it does.
inline std::optional<table::Contact> contact_named(const Device& d, const std::string& name) {
    for (auto& c : contacts(d)) {
        if (c.name == name) return c;
    }
    return std::nullopt;
}

// Whether every device lists a contact by that name, of the same identity.
inline bool all_list(const std::vector<const Device*>& all, const std::string& name) {
    std::set<std::array<std::uint8_t, 8>> ids;
    for (const Device* d : all) {
        const auto c = contact_named(*d, name);
        if (!c) return false;
        ids.insert(c->identity);
    }
    return ids.size() == 1;
}

using ShortId = std::array<std::uint8_t, 8>;

// `by` (of the person `by_name`) invites, naming the address `at` to dial
// when given, and `who` (of `who_name`) takes the invitation up by its
// text; once each lists the other, the short id of each person: `who` as
// `by` lists them, then `by` as `who` does.
inline Reply<std::pair<ShortId, ShortId>> meet(const Device& by, const std::string& by_name, const Device& who,
                                               const std::string& who_name,
                                               const std::optional<std::string>& at = std::nullopt) {
    table::InviteArgs args;
    args.address = at;
    auto made = by.ask<table::InviteReply>(args);
    if (!made) return std::unexpected(made.error());
    auto named = accept(who, made->code);
    if (!named) return std::unexpected(named.error());
    std::optional<table::Contact> them, us;
    const bool listed = wait_for(
        [&] {
            them = contact_named(by, who_name);
            us = contact_named(who, by_name);
            return them && us;
        },
        DEADLINE, 50ms);
    if (!listed) return std::unexpected(NoReply{0, "the two do not list each other as " + who_name + " and " + by_name});
    return std::pair{them->identity, us->identity};
}

// The hosting row `d` lists with the contact of that short id, when it does.
inline std::optional<table::Hosting> hosting_with(const Device& d, const ShortId& who) {
    auto got = d.ask<table::HostingReply>(table::HostingArgs{});
    if (!got) return std::nullopt;
    for (const auto& h : got->hosting) {
        if (std::equal(who.begin(), who.end(), h.who.begin()) && !h.ended) return h;
    }
    return std::nullopt;
}

// `host` makes the offer to the contact it lists as `who`, and `hosted`,
// which lists the host's person as `host_id`, accepts it once it sees it;
// empty once `host` shows the hosting accepted, else what failed.
inline std::string host_contact(const Device& host, const ShortId& who, const Device& hosted, const ShortId& host_id,
                                table::HostOfferArgs offer) {
    offer.who = ref_of(who);
    auto offered = host.ask<table::HostOfferReply>(offer);
    if (!offered) return "offer: " + offered.error().text;
    if (!wait_for([&] { return hosting_with(hosted, host_id).has_value(); }, DEADLINE, 50ms))
        return hosted.name() + " sees no offer";
    table::HostAcceptArgs take;
    take.who = ref_of(host_id);
    auto accepted = hosted.ask<table::HostAcceptReply>(take);
    if (!accepted) return "accept: " + accepted.error().text;
    const bool shown = wait_for(
        [&] {
            const auto h = hosting_with(host, who);
            return h && h->accepted && h->mine;
        },
        DEADLINE, 50ms);
    return shown ? std::string() : host.name() + " does not show the hosting accepted";
}

// A message to a contact (by short id).
inline Reply<table::SayReply> say(const Device& d, const std::array<std::uint8_t, 8>& who, const std::string& text) {
    table::SayArgs args;
    args.who = ref_of(who);
    args.text = text;
    return d.ask<table::SayReply>(args);
}

// The conversation with a contact as `d` shows it, oldest first; none when
// it cannot be had.
inline std::vector<table::Message> messages(const Device& d, const std::array<std::uint8_t, 8>& who) {
    table::MessagesArgs args;
    args.who = ref_of(who);
    args.limit = 200;
    auto got = d.ask<table::MessagesReply>(args);
    return got ? got->messages : std::vector<table::Message>{};
}

// Whether `d` can show the conversation with a contact: it holds the
// space they share, which may come a moment after the contact's record.
inline bool talks_with(const Device& d, const std::array<std::uint8_t, 8>& who) {
    table::MessagesArgs args;
    args.who = ref_of(who);
    args.limit = 1;
    return d.ask<table::MessagesReply>(args).has_value();
}

// The texts of a conversation, as a set: devices may show messages written
// at once on both sides in either order.
inline std::set<std::string> texts(const std::vector<table::Message>& ms) {
    std::set<std::string> out;
    for (const auto& m : ms) out.insert(m.text);
    return out;
}

// The message of that text, when there is one.
inline std::optional<table::Message> message_of(const std::vector<table::Message>& ms, const std::string& text) {
    for (const auto& m : ms) {
        if (m.text == text) return m;
    }
    return std::nullopt;
}

// The unread count of the conversation with a contact on `d`; none when
// it is not listed.
inline std::optional<std::uint64_t> unread(const Device& d, const std::array<std::uint8_t, 8>& who) {
    auto got = d.ask<table::ConversationsReply>(table::ConversationsArgs{});
    if (!got) return std::nullopt;
    for (const auto& c : got->conversations) {
        if (c.id == who) return c.unread;
    }
    return std::nullopt;
}

}  // namespace testbed

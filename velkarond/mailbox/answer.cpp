/*
 * Turns one request record into one reply record, choosing the operation by field 0 and the store
 * by who is asking. A deposit is taken from any session and tried on the own store first, then on
 * the store of the hosted person its token belongs to. The other operations need this person's own
 * device or a contact whose mailbox is hosted here. The own store's mutex and hosting's mutex are
 * taken one after the other and never nested; saving, admitting and dismissing a hosted person's
 * tokens happen with both released.
 */
#include "velkarond/mailbox/answer.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "encoding/text.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::mailbox {

namespace answering {

using velkaron_encoding::value::Value;
namespace peer = daemon::peer;
using daemon::Key32;

Record refusal(std::uint64_t code) { return rendezvous::error(code); }
// An accepted request is answered with its own op number in field 0; fetch and usage replies carry
// theirs there too, with fields added.
Record done(std::uint64_t op) { return Record().with(0, op); }

// A missing field, a value that is no integer and a negative one all come out as none. Fetch then
// falls back to 0, while an acknowledgement is refused as malformed.
std::optional<std::uint64_t> non_negative(const Value* v) {
    const auto* i = v ? v->as_int() : nullptr;
    if (!i || i->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(i->get());
}

std::optional<Token> token_field(const Value* v) {
    // The length must be exactly 16, so the copy below fills the whole array and cannot run past
    // it.
    const auto* b = v ? v->as_bytes() : nullptr;
    if (!b || b->size() != 16) return std::nullopt;
    Token t{};
    std::copy(b->begin(), b->end(), t.begin());
    return t;
}

Record usage_reply(const std::vector<Usage>& usage) {
    velkaron_encoding::value::List items;
    items.reserve(usage.size());
    for (const auto& u : usage)
        items.emplace_back(Record().with(1, u.token).with(2, u.waiting).with(3, std::uint64_t{u.deposits}));
    return Record().with(0, std::uint64_t{6}).with(1, Value(std::move(items)));
}

// The tokens of a register request: the items' 16-byte field 1; none when
// the field is not a list of records.
std::optional<std::vector<Token>> registered_tokens(const Record& request) {
    // An item without a 16-byte field 1 is skipped, not refused: three items of which one is bad
    // yield two tokens. An empty list yields an empty vector, which is not the same as none.
    auto items = request.record_list(1);
    if (!items) return std::nullopt;
    std::vector<Token> out;
    for (const auto* item : *items)
        if (auto t = token_field(item->get(1))) out.push_back(*t);
    return out;
}

std::optional<std::vector<Token>> revoked_tokens(const Record& request) {
    // Unlike a register request, the list here holds the tokens themselves as byte strings, not
    // records around them.
    auto items = request.list(1);
    if (!items) return std::nullopt;
    std::vector<Token> out;
    for (const auto& item : *items)
        if (auto t = token_field(&item)) out.push_back(*t);
    return out;
}

std::string hex(std::span<const std::uint8_t> b) { return velkaron_encoding::text::hex(b); }

// Looks for the token in the own store, then among hosted people. Whatever keeps the token from
// leading to a store is answered with the same not_allowed, so the sender does not learn which
// check failed.
Record deposit(Host& host, const Record& request) {
    const auto token = token_field(request.get(1));
    const auto* envelope_field = request.get(2);
    const auto* envelope = envelope_field ? envelope_field->as_bytes() : nullptr;
    if (!token || !envelope) return refusal(code::malformed);
    auto& mailbox = host.mailbox();
    const std::uint64_t now = mailbox.clock();
    // Starts as NotActive so that a token the own store does not hold goes on to the hosted stores
    // below, exactly as if the store had refused it.
    std::expected<std::uint64_t, Refused> put = std::unexpected(Refused::NotActive);
    std::optional<hosting::Serving> owner;
    {
        std::lock_guard lock(mailbox.own_mutex);
        if (mailbox.own.is_active(*token)) put = mailbox.own.deposit(*token, *envelope, now);
    }
    // Only NotActive leads on to hosting. A token active in the own store that meets Full or
    // BadSize has its final answer there.
    if (!put && put.error() == Refused::NotActive) {
        auto* hosting = host.hosting();
        if (!hosting) return refusal(code::not_allowed);
        owner = hosting->token_owner(*token);
        // The owner must be served service 3, the same one that registering a token asks for in
        // hosted_store.
        if (!owner || std::ranges::find(owner->services, 3u) == owner->services.end())
            return refusal(code::not_allowed);
        auto hosted = hosting->hosted();
        if (!hosted) return refusal(code::not_allowed);
        std::lock_guard lock(hosted->mutex);
        auto store = hosted->stores.find(owner->person);
        if (store == hosted->stores.end()) return refusal(code::not_allowed);
        // The limits come from the owner's serving entry read just now, so a changed allowance
        // counts from the next deposit on.
        put = store->second.deposit_within(*token, *envelope, now, Limits{owner->waiting, owner->daily});
    }
    if (!put) {
        switch (put.error()) {
            case Refused::NotActive: return refusal(code::not_allowed);
            case Refused::BadSize: return refusal(code::malformed);
            case Refused::Full:
                // The owner is set only on the hosted path, so a full own mailbox is refused
                // without this log line.
                if (owner) log().info("{}'s mailbox here is full", hex(owner->person));
                return refusal(code::full);
        }
    }
    // Reached only when the envelope was put in a store. Hosting's lock ended with the block
    // above, so it is not held while the owner's present devices are looked up and told.
    if (owner) {
        for (auto& present : host.hosting()->present_of(owner->person)) host.tell_waiting(present.session);
    }
    host.bump();
    return done(1);
}

// Ops 2, 3 and 6 on one store, its lock held by the caller.
Record on_store(Store& store, std::uint64_t op, const Record& request, const DeviceKey& device, std::uint64_t now) {
    // Both callers let only 2, 3 and 6 through, so the default branch stands for 6. Another op
    // passed in here would be answered with the usage list.
    switch (op) {
        case 2: {
            // A request that names no position reads from the start, as if it had sent 0.
            const auto after = non_negative(request.get(1)).value_or(0);
            return fetch_reply(store.fetch(device, after, now));
        }
        case 3: {
            const auto seq = non_negative(request.get(1));
            // There is no fallback here as there is for fetch: an acknowledgement has to name the
            // seq it reaches.
            if (!seq) return refusal(code::malformed);
            store.ack(device, *seq, now);
            return done(3);
        }
        default: return usage_reply(store.usage());
    }
}

// Serves this person's own devices. The store lock is held only for fetch, acknowledge and usage;
// register_token and revoke are called without it.
Record own_store(Host& host, std::optional<std::uint64_t> op, const Record& request, const DeviceKey& device) {
    auto& mailbox = host.mailbox();
    if (!op) return refusal(code::no_such_request);
    switch (*op) {
        case 2:
        case 3:
        case 6: {
            std::lock_guard lock(mailbox.own_mutex);
            return on_store(mailbox.own, *op, request, device, mailbox.clock());
        }
        case 4: {
            auto tokens = registered_tokens(request);
            if (!tokens) return refusal(code::malformed);
            for (const auto& token : *tokens) {
                // A token over the limit is logged and the rest are still tried; the reply is
                // done(4) either way, so the asking device is not told of it.
                if (register_token(mailbox, host.link(), token) == Registered::TooMany)
                    log().info("this device's own mailbox holds as many tokens as it may: one more refused");
            }
            return done(4);
        }
        case 5: {
            auto tokens = revoked_tokens(request);
            if (!tokens) return refusal(code::malformed);
            for (const auto& token : *tokens) revoke(mailbox, host.link(), token);
            return done(5);
        }
        default: return refusal(code::no_such_request);
    }
}

// Active in the store of a hosted person other than this one; hosting's
// lock held by the caller.
bool active_elsewhere(const hosting::Hosted& hosted, const Key32& person, const Token& token) {
    for (const auto& [other, store] : hosted.stores)
        if (other != person && store.is_active(token)) return true;
    return false;
}

// Serves a contact from the store kept for that person. Registering takes three steps: note which
// tokens the own store uses, register the others in memory under hosting's lock, then save and
// admit with no lock held.
Record hosted_store(Host& host, std::optional<std::uint64_t> op, const Record& request, const Key32& person,
                    const DeviceKey& device) {
    auto* hosting = host.hosting();
    if (!hosting) return refusal(code::not_allowed);
    std::optional<hosting::Serving> entry;
    for (auto& s : hosting->serving())
        if (s.person == person) entry = std::move(s);
    if (!entry) return refusal(code::not_allowed);
    // With the mailbox closed a person can still fetch and acknowledge what already waits, but not
    // register, revoke or ask for usage. An empty op compares unequal to both numbers, so it gets
    // not_allowed here and no_such_request when the mailbox is open.
    if (!entry->mailbox_open) {
        if (op != 2u && op != 3u) return refusal(code::not_allowed);
    } else {
        if (op == 4u && std::ranges::find(entry->services, 3u) == entry->services.end())
            return refusal(code::not_allowed);
        // Comes before the lookup below, which refuses the request when the person has no store.
        hosting->open_store(person);
    }
    auto hosted = hosting->hosted();
    if (!hosted) return refusal(code::not_allowed);
    auto& mailbox = host.mailbox();
    std::vector<Token> tokens;
    // A request changes the store in memory under hosting's lock and is
    // saved once, after the lock is let go; it is answered, and its tokens
    // admitted, only once that save is on disk.
    std::optional<StateSave> save;
    {
        std::lock_guard lock(hosted->mutex);
        auto store = hosted->stores.find(person);
        if (store == hosted->stores.end()) return refusal(code::not_allowed);
        if (!op || *op < 2 || *op > 6) return refusal(code::no_such_request);
        // The reply is built while the lock is held, since the store is read and changed through
        // the iterator.
        if (*op == 2 || *op == 3 || *op == 6) return on_store(store->second, *op, request, device, mailbox.clock());
        auto taken = *op == 4 ? registered_tokens(request) : revoked_tokens(request);
        if (!taken) return refusal(code::malformed);
        tokens = std::move(*taken);
        if (*op == 5) {
            // Only tokens that could be recorded count as revoked.
            std::erase_if(tokens, [&](const Token& t) { return !store->second.revoke_unsaved(t); });
            // unsaved() also covers changes left by an earlier save that failed, so a request that
            // revokes nothing new can still bring the file up to date.
            if (!tokens.empty() || store->second.unsaved()) save = store->second.to_save();
        }
    }
    if (*op == 5) {
        // With nothing to save the write is skipped and the request still succeeds. After a failed
        // write neither the index nor the link is touched.
        if (save && !save->write()) return refusal(code::full);
        for (const auto& token : tokens)
            if (hosted->index_remove(person, token)) dismiss(mailbox, host.link(), token);
        return done(5);
    }
    // Tokens active in the own store are refused; its lock is taken apart
    // from hosting's.
    std::set<Token> own_active;
    {
        std::lock_guard lock(mailbox.own_mutex);
        for (const auto& token : tokens)
            if (mailbox.own.is_active(token)) own_active.insert(token);
    }
    std::vector<Token> noted;
    {
        std::lock_guard lock(hosted->mutex);
        // The lock was released since the first lookup, so the store is searched for again; the
        // old iterator may be stale. A store gone by now leaves nothing to register in.
        auto store = hosted->stores.find(person);
        if (store == hosted->stores.end()) return done(4);
        bool changed = false;
        for (const auto& token : tokens) {
            // Keeps a token from being active in two stores, since a deposit carries only the
            // token to tell whose mailbox is meant. A refused token does not stop the others.
            if (own_active.contains(token) || active_elsewhere(*hosted, person, token)) {
                log().info("{} registered a token in use here: refused", hex(person));
                continue;
            }
            const Registered registered = store->second.register_unsaved(token);
            if (registered == Registered::TooMany) {
                log().info("{} registered more tokens than a mailbox here holds: refused", hex(person));
                continue;
            }
            // Only a token new to the store asks for a save by itself; one registered before does
            // not.
            changed = changed || registered == Registered::Now;
            // A token that was already active is noted too. Say token A is registered and the save
            // fails: the repeated request finds A active, saves because of unsaved(), and only
            // then does A reach index_add and admit.
            if (store->second.is_active(token)) noted.push_back(token);
        }
        if (changed || store->second.unsaved()) save = store->second.to_save();
    }
    // A save that fails is refused as full, as a deposit is whose file cannot
    // be written: the tokens stay registered in memory, and the request asked
    // again saves them.
    if (save && !save->write()) return refusal(code::full);
    for (const auto& token : noted)
        if (hosted->index_add(person, token)) admit(mailbox, host.link(), token);
    return done(4);
}

}  // namespace answering

Record fetch_reply(const Page& page) {
    using answering::Value;
    velkaron_encoding::value::List items;
    bool more = page.more;
    // The reply's fixed part and the list's length prefix take less than this.
    constexpr std::size_t framing = 32;
    // Counting starts at 32, which leaves 65,504 bytes for items. With items of 1,100 bytes each,
    // 59 bring the size to 64,932; a 60th would make 66,032, so the page is cut there and more is
    // set.
    std::size_t size = framing;
    for (const auto& held : page.items) {
        Record item = Record().with(1, held.seq).with(2, held.token).with(3, held.envelope);
        const std::size_t len = item.encoded_len();
        if (size + len > reply_most) {
            more = true;
            break;
        }
        size += len;
        items.emplace_back(std::move(item));
    }
    // The sum above is an estimate, so the real encoded length decides. Items are dropped from the
    // end, which keeps what remains a prefix the asker can continue after. An empty list is
    // returned whatever its size, so the loop ends.
    for (;;) {
        Record reply = Record().with(0, std::uint64_t{2}).with(1, Value(items)).with(2, std::uint64_t{more ? 1u : 0u});
        if (reply.encoded_len() <= reply_most || items.empty()) return reply;
        items.pop_back();
        more = true;
    }
}

Record answer(Host& host, const daemon::SessionRef& session, const Record& request) {
    using namespace answering;
    if (!host.serving()) return refusal(code::not_allowed);
    const auto op = non_negative(request.get(0));
    // Handled before the session is classified: the right to deposit comes from the token, not
    // from who is connected.
    if (op == 1u) return deposit(host, request);
    const auto kind = host.classify(*session);
    if (const auto* own = std::get_if<peer::Own>(&kind)) return own_store(host, op, request, own->device);
    if (const auto* contact = std::get_if<peer::Contact>(&kind))
        return hosted_store(host, op, request, contact->person, contact->device);
    // A session that is neither an own device nor a contact can do nothing but deposit.
    return refusal(code::not_allowed);
}

}  // namespace velkarond::mailbox

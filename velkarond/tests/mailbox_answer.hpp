/*
 * Stands in for the interfaces through which mailbox requests are answered, keeping its state in
 * public fields that a test fills beforehand and inspects afterwards. Host hands out the link it
 * owns, the mailbox it was given, and a Hosting that stays null until a test sets one. Host::peer
 * makes a session and files its kind under the session's key, where classify finds it later.
 * Hosting keeps its stores in a map shared through hosted(), and a person's store must be opened
 * before token_owner can find a token in it.
 */
#pragma once
// The doubles the mailbox protocol's tests and fuzzer answer over: a host
// whose peers are classified by their keys, a link that keeps the secrets
// added to it, and hosting serving one person with a chosen quota.

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "encoding/text.hpp"
#include "velkarond/mailbox/answer.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace velkarond::tests::mailbox_doubles {

namespace mb = velkarond::mailbox;
using daemon::Key32;
using daemon::PeerKind;

// N bytes of one value, for tokens, keys and ids.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t n) {
    std::array<std::uint8_t, N> out{};
    out.fill(n);
    return out;
}
inline mb::Token token(std::uint8_t n) { return filled<16>(n); }
inline Key32 key(std::uint8_t n) { return filled<32>(n); }

struct Link final : mb::Link {
    std::uint64_t next = 1;
    std::map<std::uint64_t, mb::Token> secrets;
    std::vector<mb::Token> ended;
    // Filled in by the host: which token a secret was derived from.
    std::vector<mb::Token> known;
    std::uint64_t add_secret(velkaron_link::endpoint::SecretEntry entry) override {
        // The entry carries a derived secret and not its token, so the secret of each known token
        // is derived again and compared. Put tokens in known before the secret is added; one with
        // no match is recorded as the all-zero token.
        mb::Token which{};
        for (const auto& t : known)
            if (velkaron_crypto::secret::equal_bytes(entry.secret.bytes(), mb::token_secret(t).bytes())) which = t;
        secrets[next] = which;
        return next++;
    }
    void remove_secret(std::uint64_t id) override { secrets.erase(id); }
    void end_sessions(const mb::Token& t) override { ended.push_back(t); }
};

struct Hosting final : hosting::Handlers {
    std::filesystem::path directory;
    std::vector<hosting::Serving> people;
    std::shared_ptr<hosting::Hosted> stores = std::make_shared<hosting::Hosted>();
    std::vector<rendezvous::Present> present;

    std::vector<hosting::Serving> serving() override { return people; }
    std::vector<rendezvous::Present> present_of(const Key32&) override { return present; }
    std::optional<hosting::Serving> token_owner(const daemon::Token16& token) override {
        // The lock covers the whole search because the iterator points into the shared map. A
        // person matches when their mailbox is open, their store has been opened and the token is
        // active in it; the first match in people wins.
        std::lock_guard lock(stores->mutex);
        for (const auto& p : people) {
            auto found = stores->stores.find(p.person);
            if (p.mailbox_open && found != stores->stores.end() && found->second.is_active(token)) return p;
        }
        return std::nullopt;
    }
    hosting::Budget relay_budget(const Key32&, const hosting::Serving&) override { return nullptr; }
    bool hosts_me(const Key32&) override { return false; }
    void told_waiting(const Key32&, const Key32&) override {}
    void open_store(const Key32& person) override {
        std::lock_guard lock(stores->mutex);
        // A second call keeps the store already in memory, so changes made to it are not replaced
        // by a fresh load from disk.
        if (stores->stores.contains(person)) return;
        auto store = mb::Store::load(directory / velkaron_encoding::text::hex(person));
        store.set_hosted();
        stores->stores.emplace(person, std::move(store));
    }
    std::shared_ptr<hosting::Hosted> hosted() override { return stores; }
};

struct Host final : mb::Host {
    explicit Host(std::shared_ptr<mb::Mailbox> m) : box(std::move(m)) {}
    bool on = true;
    std::map<Key32, PeerKind> kinds;
    std::uint64_t bumps = 0;
    std::vector<daemon::SessionRef> told;
    std::shared_ptr<Hosting> hosts;
    Link secrets;
    std::shared_ptr<mb::Mailbox> box;

    bool serving() override { return on; }
    PeerKind classify(const daemon::PeerSession& s) override {
        auto found = kinds.find(s.peer_key());
        return found == kinds.end() ? PeerKind(daemon::peer::Stranger{}) : found->second;
    }
    void bump() override { ++bumps; }
    void tell_waiting(daemon::SessionRef s) override { told.push_back(std::move(s)); }
    hosting::Handlers* hosting() override { return hosts.get(); }
    mb::Link& link() override { return secrets; }
    mb::Mailbox& mailbox() override { return *box; }

    // A session whose peer is of that kind.
    daemon::SessionRef peer(std::uint8_t n, PeerKind kind) {
        Key32 key{};
        key.fill(n);
        // The key follows from n alone, so a second call with the same n and another kind also
        // reclassifies sessions made earlier.
        kinds[key] = kind;
        return std::make_shared<BareSession>(key);
    }
};

}  // namespace velkarond::tests::mailbox_doubles

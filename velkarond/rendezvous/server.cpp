#include "velkarond/rendezvous/server.hpp"

#include <algorithm>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>

#include "space/account.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::rendezvous {

Server::Server(std::shared_ptr<Rendezvous> state, ServerHub hub) : state_(std::move(state)), hub_(std::move(hub)) {}

void Server::tell(const SessionRef& to, std::uint64_t service, Record record) {
    if (hub_.tell && to) hub_.tell(to, service, std::move(record));
}

std::vector<SocketAddr> Server::read_addresses(const Value* field) { return rendezvous::read_addresses(field); }

Record Server::connect_among(const SessionRef& asker, std::vector<Present> present) {
    const Key32 a = asker->peer_key();
    const auto seen = observed(*asker);
    std::vector<SocketAddr> own;
    if (const auto it = std::ranges::find(present, a, &Present::key); it != present.end()) own = it->addresses;
    const Record notice = incoming_notice({a, seen, std::nullopt, own});
    std::vector<Found> found;
    for (const auto& p : present) {
        if (p.key == a || !p.session) continue;
        found.push_back(Found{p.key, observed(*p.session), p.addresses});
        tell(p.session, rendezvous_service, notice);
    }
    return connect_answer(found);
}

Record Server::connect(const SessionRef& asker) { return connect_among(asker, state_->presences->own_live()); }

Record Server::connect_contact(const SessionRef& asker, const Key32& contact) {
    const auto seen = observed(*asker);
    const Record notice = incoming_notice({asker->peer_key(), seen, std::nullopt, std::nullopt});
    std::vector<Found> found;
    if (hub_.contacts_in_touch) {
        for (const auto& [person, session] : hub_.contacts_in_touch()) {
            if (person != contact || !session) continue;
            found.push_back(Found{session->peer_key(), observed(*session), {}});
            tell(session, rendezvous_service, notice);
        }
    }
    log().debug("helping to {} of {}'s devices", found.size(), velkaron_space::account::short_key(contact));
    return connect_answer(found);
}

asio::awaitable<Record> Server::connect_holder_among(SessionRef asker, std::vector<Present> present, Token16 token) {
    using namespace asio::experimental::awaitable_operators;
    auto& clock = state_->clock();
    const Key32 a = asker->peer_key();
    {
        auto asks = state_->holder_asks.lock();
        const auto now = clock.mono();
        if (auto it = asks->find({token, a}); it != asks->end() && whole_secs(now - it->second) < 1)
            co_return error(code::not_now);
        std::erase_if(*asks, [&](const auto& e) { return whole_secs(now - e.second) >= 1; });
        (*asks)[{token, a}] = now;
    }
    std::erase_if(present, [&](const Present& p) { return p.key == a || !p.session; });
    log().debug("a token holder looks for {} devices here", present.size());

    auto [answers, inbox] = velkaron_platform::channel::unbounded<TokenAnswer>();
    std::uint64_t id = 0;
    {
        auto waiting = state_->waiting.lock();
        id = waiting->next++;
        waiting->by_key[a].emplace_back(id, std::move(answers));
    }
    const Record question = incoming_notice({a, std::nullopt, token, std::nullopt});
    for (const auto& p : present) tell(p.session, rendezvous_service, question);
    const auto deadline = clock.mono() + token_wait;

    std::set<Key32> asked;
    for (const auto& p : present) asked.insert(p.key);
    std::set<Key32> answered;
    std::set<Key32> yes;
    while (answered.size() < asked.size()) {
        // Named first: g++ 12 may destroy temporaries of a co_await twice.
        auto next = inbox.recv();
        auto timer = clock.sleep_until(deadline);
        auto got = co_await (std::move(next) || std::move(timer));
        if (got.index() == 1) break;
        const auto& answer = std::get<0>(got);
        if (!answer) break;
        if (!asked.contains(answer->first) || !answered.insert(answer->first).second) continue;
        if (answer->second) yes.insert(answer->first);
    }
    {
        auto waiting = state_->waiting.lock();
        if (auto it = waiting->by_key.find(a); it != waiting->by_key.end()) {
            std::erase_if(it->second, [&](const auto& w) { return w.first == id; });
            if (it->second.empty()) waiting->by_key.erase(it);
        }
    }
    if (yes.empty()) {
        auto wait = clock.sleep_until(deadline);
        co_await std::move(wait);
    }

    const auto seen = observed(*asker);
    std::vector<Found> found;
    for (const auto& p : present) {
        if (!yes.contains(p.key)) continue;
        {
            auto pairs = state_->introduced.lock();
            const auto now = clock.mono();
            std::erase_if(*pairs, [&](const auto& e) { return whole_secs(now - e.second) >= introduced_secs; });
            (*pairs)[{a, p.key}] = now;
        }
        const auto there = observed(*p.session);
        const bool same_place = seen && there && same_ip(*seen, *there);
        found.push_back(Found{p.key, there, same_place ? p.addresses : std::vector<SocketAddr>{}});
        if (seen) tell(p.session, rendezvous_service, incoming_notice({a, seen, token, std::nullopt}));
    }
    co_return connect_answer(found);
}

void Server::incoming(const SessionRef& session, const Record& request) {
    const auto looking = fixed_bytes<32>(request, 1);
    if (const auto token = fixed_bytes<16>(request, 3)) {
        if (!looking) return;
        std::optional<DialDevice> device;
        if (hub_.token_match) device = hub_.token_match(*token, session->peer_key(), *looking);
        const auto* field = request.get(2);
        if (const auto at = field ? read_address(*field) : std::nullopt) {
            const bool direct = hub_.is_direct_ip && hub_.is_direct_ip(*looking);
            if (device && !direct && hub_.punch) hub_.punch(*device, *at);
            return;
        }
        tell(session, rendezvous_service, answer_notice(*looking, device.has_value()));
        return;
    }
    const auto found = read_found(Value(request));
    if (!found || !hub_.wanted) return;
    auto device = hub_.wanted(found->key);
    if (device && hub_.meet) hub_.meet(*device, all_addresses(*found));
}

void Server::contact_incoming(const Key32& contact, const Record& request) {
    const auto looking = fixed_bytes<32>(request, 1);
    if (!looking) return;
    if (hub_.hosting && hub_.wanted) {
        const auto hosts = hub_.hosting->my_hosts();
        const bool host = std::ranges::any_of(hosts, [&](const auto& h) { return h.host == contact; });
        if (host) {
            if (auto device = hub_.wanted(*looking)) {
                const auto found = read_found(Value(request));
                log().debug("a host says {} is looking for this device", velkaron_space::account::short_key(*looking));
                if (found && hub_.meet) hub_.meet(*device, all_addresses(*found));
                return;
            }
        }
    }
    const auto* field = request.get(2);
    const auto at = field ? read_address(*field) : std::nullopt;
    if (!at) return;
    std::optional<DialDevice> device;
    if (hub_.contact_device) device = hub_.contact_device(contact, *looking);
    if (!device) return;
    if (!hub_.connects || !hub_.connects(contact)) return;
    if (hub_.session) {
        if (auto session = hub_.session(*looking)) {
            const auto ago = hub_.heard_ago ? hub_.heard_ago(session) : std::nullopt;
            if (ago && *ago < heard_lately) return;
            state_->suspect(*looking);
        }
    }
    {
        auto asks = state_->contact_asks.lock();
        const auto now = state_->clock().mono();
        std::erase_if(*asks, [&](const auto& e) { return whole_secs(now - e.second) > contact_spacing_secs - 1; });
        if (asks->contains(contact)) return;
        (*asks)[contact] = now;
    }
    state_->use_contact(contact);
    if (hub_.known_heard) hub_.known_heard(*looking);
    log().debug("{} is looking for this device", velkaron_space::account::short_key(*looking));
    if (hub_.punch) hub_.punch(*device, *at);
}

void Server::heard_addresses(const Record& request) {
    if (!hub_.hear_addresses) return;
    for (const auto& heard : read_heard(request)) hub_.hear_addresses(heard.device, heard.addresses);
}

void Server::answered(const SessionRef& session, const Record& request) {
    const auto looking = fixed_bytes<32>(request, 1);
    if (!looking) return;
    const auto* field = request.get(2);
    const auto* n = field ? field->as_int() : nullptr;
    const bool yes = n && n->get() == 1;
    auto waiting = state_->waiting.lock();
    const auto it = waiting->by_key.find(*looking);
    if (it == waiting->by_key.end()) return;
    // Sending on an unbounded channel never waits.
    for (auto& [id, channel] : it->second) (void)channel.send({session->peer_key(), yes});
}

std::optional<Token16> Server::holder_token(const PeerKind& asker, const Record& request) {
    const auto token = fixed_bytes<16>(request, 1);
    if (!token) return std::nullopt;
    // Any token the holder names, as at the host stage.
    if (!daemon::is<daemon::peer::Contact>(asker) && !daemon::is<daemon::peer::Token>(asker)) return std::nullopt;
    if (!hub_.mailbox || !hub_.mailbox->is_active(*token)) return std::nullopt;
    return token;
}

void Server::session_closed(const Key32& link_key, std::uint64_t serial) {
    if (hub_.serial) {
        if (const auto recorded = hub_.serial(link_key); recorded && *recorded != serial) return;
    }
    state_->presences->drop_own(link_key);
    state_->presented.lock()->erase(link_key);
    std::vector<std::uint32_t> closed;
    {
        auto relays = state_->relays.lock();
        std::erase_if(*relays, [&](const auto& e) {
            const bool ends = e.second.asker == link_key || e.second.other == link_key;
            if (ends) closed.push_back(e.first);
            return ends;
        });
    }
    if (hub_.relay_close) {
        for (const auto id : closed) hub_.relay_close(id);
    }
}

}  // namespace velkarond::rendezvous

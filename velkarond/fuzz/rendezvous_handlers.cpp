// The rendezvous handlers fed any record from any class of asker, through
// the dispatch, over bare sessions: nothing breaks, every reply is one the
// protocol knows, no table grows past its bounds, and relays open only for
// a helping device, with a budget exactly when a hosted person pays.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkarond/hub/env.hpp"
#include "velkarond/fuzz/asker_kinds.hpp"
#include "velkarond/fuzz/request_run.hpp"
#include "velkarond/net/requests.hpp"
#include "velkarond/rendezvous/server.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace {

namespace peer = velkarond::daemon::peer;
namespace rdv = velkarond::rendezvous;
namespace hosting = velkarond::hosting;
using velkaron_encoding::value::Record;
using velkarond::daemon::Key32;
using velkarond::daemon::PeerKind;
using velkarond::daemon::SessionRef;
using velkarond::daemon::SocketAddr;
using velkarond::daemon::Token16;
using velkarond::tests::BareSession;

using velkarond::fuzzing::filled;
using velkarond::fuzzing::kind_of;
// Time that never passes, and waits that end at once.
class Instant final : public velkarond::daemon::PeerClock {
  public:
    // Both clocks stand at a fixed hour, so nothing ages while a request runs and the outcome does
    // not depend on when the input is tried.
    Mono mono() const override { return Mono(std::chrono::hours(1)); }
    Wall wall() const override { return Wall(std::chrono::hours(1)); }
    // Returns without suspending, so a handler that waits for a deadline goes on at once although
    // the clock has not reached it.
    asio::awaitable<void> sleep_until(Mono) override { co_return; }
};

// The key is also the last octet and the port of the remote address, so sessions with different
// keys appear to come from different places.
std::shared_ptr<BareSession> session(std::uint8_t key, std::uint8_t device) {
    auto s = std::make_shared<BareSession>(filled(key), filled(device));
    s->remote = SocketAddr::v4(203, 0, 113, key, key);
    return s;
}

struct Mailbox final : rdv::Mailbox {
    bool active;
    explicit Mailbox(bool a) : active(a) {}
    bool is_active(const Token16&) override { return active; }
    std::optional<Going> going_to(const Key32&) override { return std::nullopt; }
};

// Answers from the flags byte, the same way throughout a run: 8 sets the second field of the
// serving entry and lets a token starting with 2 find its owner, 16 grants relay budgets, 32 turns
// on hosts_me and my_hosts together.
struct RendezvousHosting final : hosting::Handlers {
    std::uint8_t flags;
    explicit RendezvousHosting(std::uint8_t f) : flags(f) {}
    hosting::Serving entry() const { return {filled(0x33), (flags & 8) != 0, true}; }
    std::vector<hosting::Serving> serving() override { return {entry()}; }
    std::vector<rdv::Present> present_of(const Key32&) override { return {{filled(0xb9), session(0xb9, 0xd9), {}}}; }
    std::optional<hosting::Serving> token_owner(const Token16& t) override {
        if (t[0] != 2 || !(flags & 8)) return std::nullopt;
        return entry();
    }
    // Null means no budget. Otherwise the caller gets a counter of its own starting at 10000, not
    // one shared between calls.
    hosting::Budget relay_budget(const Key32&, const hosting::Serving&) override {
        if (!(flags & 16)) return nullptr;
        return std::make_shared<std::atomic<std::uint64_t>>(10000);
    }
    bool hosts_me(const Key32&) override { return (flags & 32) != 0; }
    std::vector<hosting::MyHost> my_hosts() override {
        if (!(flags & 32)) return {};
        return {{filled(0x33), filled(0x34), {}}};
    }
    void told_waiting(const Key32&, const Key32&) override {}
};

// The replies the protocol knows: an error 1, 3, 4 or 5; {0: 1}; a relay
// answer; a connect answer.
bool known(const Record& reply) {
    // An op other than 0, 1 or 2 falls through to false. Sizes are tested too, so a known op with
    // a stray extra field is refused, as is error code 2.
    const auto op = rdv::op_of(reply);
    if (op == 0) {
        const auto c = rdv::error_code(reply);
        return reply.size() == 2 && c && (*c == 1 || *c == 3 || *c == 4 || *c == 5);
    }
    if (op == 1) return reply.size() == 1 || (reply.size() == 2 && rdv::read_relay_id(reply));
    if (op == 2) return reply.size() == 2 && reply.get(1)->as_list();
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = velkarond::fuzzing::request_after_two(data, size);
    if (!request) return 0;
    const std::uint8_t flags = data[1];
    static Instant clock;
    // The state is loaded again for each input, so the table bounds checked at the end are those a
    // single request can reach.
    auto state = rdv::Rendezvous::load("/nonexistent-velkaron/in-use.json", clock, velkarond::Env::with({}));
    auto own_b = session(0xb1, 0xd2);
    auto contact = session(0xc1, 0xc2);
    // One own device is present before the request, which is why the check at the end allows two:
    // this one and at most one more.
    state->presences->present_own(filled(0xb1), own_b, {SocketAddr::v4(10, 0, 0, 1, 1)});

    // Declared ahead of the hub, whose callbacks hold it by reference.
    struct Seen {
        std::size_t told = 0, relays = 0, budgets = 0, punches = 0, meetings = 0;
    } seen;
    rdv::ServerHub hub;
    hub.tell = [&](const SessionRef&, std::uint64_t, Record) { ++seen.told; };
    // The contact in touch is the same 0x33 that the hosting entry names. Its session has key
    // 0xc1, the one key the lookup below resolves; others give null.
    hub.contacts_in_touch = [&] { return std::vector<std::pair<Key32, SessionRef>>{{filled(0x33), contact}}; };
    hub.session = [&](const Key32& k) -> SessionRef { return k == filled(0xc1) ? contact : nullptr; };
    hub.is_direct_ip = [](const Key32&) { return false; };
    hub.hear_addresses = [](const Key32&, std::span<const SocketAddr> a) {
        if (a.size() > rdv::max_addresses) std::abort();
    };
    hub.token_match = [](const Token16&, const Key32&, const Key32&) {
        return std::optional<velkarond::daemon::DialDevice>();
    };
    hub.connects = [](const Key32&) { return true; };
    hub.wanted = [](const Key32&) { return std::optional<velkarond::daemon::DialDevice>(); };
    hub.contact_device = [](const Key32&, const Key32&) { return std::optional<velkarond::daemon::DialDevice>(); };
    hub.relay_open = [&](std::uint32_t, const SessionRef&, const SessionRef&, rdv::Budget b) {
        ++seen.relays;
        if (b) ++seen.budgets;
    };
    hub.relay_close = [](std::uint32_t) {};
    auto hostings = std::make_shared<RendezvousHosting>(flags);
    hub.hosting = hostings;
    hub.mailbox = std::make_shared<Mailbox>((flags & 4) != 0);
    auto server = std::make_shared<rdv::Server>(state, std::move(hub));

    velkarond::net::Services services;
    services.rendezvous = server;
    // The hub and the services share one hosting object, so the flags give both the same answers.
    services.hosting = hostings;
    services.presence = state->presences;
    const bool helping = (flags & 2) != 0;
    services.helps = [helping] { return helping; };
    const bool core4 = (flags & 1) != 0;
    const rdv::Asker asker{session(0xa1, 0xd1), kind_of(data[0])};

    // The result has two layers: the outer one must be there, while an empty inner one, no reply
    // to send, is accepted.
    const auto reply = velkarond::fuzzing::answer_once(services, asker, core4, *request);
    if (!reply) std::abort();
    if (*reply && !known(**reply)) std::abort();
    // A relay needs flag 2 set and flag 1 clear, and one request may open at most one. With flags
    // 3, for example, a single relay aborts the run.
    if (seen.relays && (!helping || core4 || seen.relays > 1)) std::abort();
    // Only a hosted person's relays spend a budget, and those always do.
    const bool hosted = std::holds_alternative<peer::Contact>(asker.kind) || std::holds_alternative<peer::Token>(asker.kind);
    if (seen.budgets && !hosted) std::abort();
    if (state->presences->own_live().size() > 2) std::abort();
    if (state->relays.lock()->size() > 1) std::abort();
    // Waits end at once here, so by the time the answer is in, no waiter may still be listed.
    if (!state->waiting.lock()->by_key.empty()) std::abort();
    return 0;
}

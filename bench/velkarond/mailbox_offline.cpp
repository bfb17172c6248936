// Offline delivery on loopback: alice on A; bob on a laptop B1 and an
// always-on B2, his mailbox host, named in his reach list. With B1 stopped
// and alice out of touch with bob, the time from alice's write to the entry
// held at B2 (left there as an envelope and taken in; goal: under 2 s), and
// from B1's restart to B1 holding it. Once as a plain entry written in the
// relationship space, once as a message said through contacts::say.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/velkarond/held_data.hpp"
#include "bench/velkarond/loopback_hub.hpp"
#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"

namespace bench_velkarond_mailbox_offline {
namespace {

namespace fs = std::filesystem;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_loopback::LoopbackHub;
using velkarond::daemon::Key32;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using Records = std::vector<std::vector<std::uint8_t>>;

// Polls done about once a millisecond, so a time measured through it is coarse by that much plus
// the cost of one check. The condition is tested before the deadline, so done runs at least once,
// and a condition that turns true late still counts if it is seen before the clock is looked at
// again.
bool until(const std::function<bool()>& done, Clock::duration limit = 40s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A loopback port both carriers can bind now, for B2's fixed address.
std::uint16_t free_port() {
    // Tries again until one number suits both carriers. Each socket is closed before bound
    // returns, so the hub can bind the port itself later.
    for (;;) {
        const auto bound = [](int type, std::uint16_t port) -> std::uint16_t {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fd < 0) return 0;
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof at;
            // With port 0 the kernel picks the number, and getsockname writes it back into at,
            // which is why at is read again for the result. 0 stands for failure, as no bound
            // socket has that port.
            const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0;
            ::close(fd);
            return ok ? ntohs(at.sin_port) : 0;
        };
        const auto port = bound(SOCK_DGRAM, 0);
        // The UDP pick is asked for again as TCP. If UDP got 40001 and TCP binds it too, bound
        // gives 40001 and the port is returned; if TCP has it in use, bound gives 0, the two
        // differ and a new UDP port is picked.
        if (port != 0 && bound(SOCK_STREAM, port) == port) return port;
    }
}

// A data directory with its marker and device key, before its hub starts.
struct Dir {
    fs::path home;
    velkarond::paths::Paths paths;
    std::optional<velkaron_identity::log::DeviceKeys> keys;
    // The device's public signing key, by which bob's account names the device.
    Key32 device{};
    // The link's public x25519 key, which a reach list gives as the host. It is a different key
    // from device, and the two must not be swapped.
    Key32 link{};
};

Dir make_dir(const fs::path& home) {
    Dir d;
    d.home = home;
    d.paths = velkarond::paths::Paths::inside(home);
    if (!velkarond::format::write(d.paths.data_dir)) held::fail("marker");
    auto keys = velkarond::keys::Keys::load_or_create(d.paths.device_key());
    if (!keys) held::fail("device.key");
    // Both public keys are read before keys->device is moved into the Dir below.
    d.device = keys->device.signing.public_key();
    d.link = keys->link->public_key().x25519();
    d.keys.emplace(std::move(keys->device));
    return d;
}

void append(const fs::path& file, const Records& records) {
    fs::create_directories(file.parent_path());
    auto log = velkarond::applog::AppendLog::open(file);
    if (!log || !log->log.append_many(records)) held::fail("append log");
}

// One identity made on the first directory's device with the others'
// added, its log written into each.
velkaron_identity::log::Created person_of(std::vector<Dir*> dirs) {
    // The list must not be empty, and each Dir must have its keys set, since front() and the
    // optionals are dereferenced unchecked. With {&b1, &b2}, B1's key founds the identity and B2's
    // is added to it.
    auto created = velkaron_identity::log::IdentityLog::create(*dirs.front()->keys);
    if (!created) held::fail("identity");
    for (std::size_t i = 1; i < dirs.size(); ++i) {
        // The new device makes the request for this very log id, and the first device signs it
        // into the log with the identity key at hand. The log must therefore exist before any
        // request is made.
        if (!created->log.add_key(dirs.front()->keys->signing,
                                  dirs[i]->keys->request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key)) {
            held::fail("device key");
        }
    }
    // Written after the last key is added, so each directory gets the same complete log, the first
    // one included.
    for (auto* d : dirs) append(d->paths.identity_log(), velkarond::core::log_bytes(created->log));
    return std::move(*created);
}

// The contact's log and the two spaces, held in the directory.
void hold(const Dir& d, const velkaron_identity::log::Created& contact, const Key32& acc, const Records& acc_entries,
          const Key32& rel, const Records& rel_entries) {
    append(d.paths.others() / velkaron_encoding::text::hex(contact.log.id()),
           velkarond::core::log_bytes(contact.log));
    append(velkarond::core::Holder::dir(d.paths, acc) / "entries.log", acc_entries);
    append(velkarond::core::Holder::dir(d.paths, rel) / "entries.log", rel_entries);
}

velkarond::config::Config config_of(const std::string& name) { return bench_loopback::loopback(name); }

// Alice and bob trusted contacts with a relationship space; bob's account
// names B1 and B2, B2 as his host (mailbox and restore point) at its port.
struct World {
    fs::path dir;
    Dir a, b1, b2;
    std::optional<velkaron_identity::log::Created> alice, bob;
    // Picked once and used in three places that must agree: the address B2 listens on, the
    // endpoint in bob's reach list and the peer B1 is given.
    std::uint16_t b2_port = 0;
    Key32 space{};
    // A null pointer is a stopped hub. hb1 is emptied by bob_away and filled again by start_b1.
    std::unique_ptr<LoopbackHub> ha, hb1, hb2;

    explicit World(int round) {
        // The process id and the round keep worlds apart, and whatever an earlier run left under
        // the same name is cleared first.
        dir = fs::temp_directory_path() /
              ("velkaron-bench-offline-" + std::to_string(::getpid()) + "-" + std::to_string(round));
        fs::remove_all(dir);
        a = make_dir(dir / "a");
        b1 = make_dir(dir / "b1");
        b2 = make_dir(dir / "b2");
        alice.emplace(person_of({&a}));
        bob.emplace(person_of({&b1, &b2}));
        // The port comes before lay_out, which writes it into bob's account, and lay_out comes
        // before any hub starts, so that the hubs find their logs and spaces on disk.
        b2_port = free_port();
        lay_out();
        auto host = config_of("B2");
        host.listen = "127.0.0.1:" + std::to_string(b2_port);
        host.this_run.listen_fixed = true;
        host.host = true;
        hb2 = std::make_unique<LoopbackHub>(b2.home, std::move(host), bench_loopback::Prepare{}, "offline-b2");
        start_b1();
        ha = std::make_unique<LoopbackHub>(a.home, config_of("A"), bench_loopback::Prepare{}, "offline-a");
        // Alice's copy of the relationship space starts with the genesis alone, so she cannot know
        // of B2 yet. The constructor returns once she does; without that a write would have no
        // host to go to.
        meet_b1();
        if (!until([&] { return names_b2(); })) held::fail("alice never learnt that B2 is bob's host");
    }
    ~World() {
        // The hubs go before their directories are removed, so none is still running on files that
        // vanish. hb1 may be null here already, which reset allows.
        ha.reset();
        hb1.reset();
        hb2.reset();
        fs::remove_all(dir);
    }

    void lay_out() {
        const Key32 alice_id = alice->log.id();
        const Key32 bob_id = bob->log.id();
        const std::vector both{alice->identity_key.public_key(), bob->identity_key.public_key()};
        auto rel = Space::create_with(NodeKind::uint(3), alice->log, a.keys->signing, both,
                                      relationship::genesis_ops(alice_id, bob_id), 1);
        if (!rel) held::fail("relationship");
        space = rel->space.id();
        // One genesis, encoded once and laid into all three directories, so alice, B1 and B2 start
        // from the same relationship space.
        const Records rel_entries{rel->genesis.encode()};

        const std::vector mine{alice->identity_key.public_key()};
        auto acc = Space::create(NodeKind::uint(1), alice->log, a.keys->signing, mine, 1);
        if (!acc) held::fail("alice's account");
        // The contact entry carries the relationship space's id, so that space has to be made
        // first. Bob's account points to the same id for alice.
        auto named = acc->space.write(alice->log, a.keys->signing,
                                      {account::create_contact(bob_id, "Bob", space, true, true)}, 2);
        if (!named) held::fail("bob in alice's account");
        hold(a, *bob, acc->space.id(), {acc->genesis.encode(), named->encode()}, space, rel_entries);

        const std::vector his{bob->identity_key.public_key()};
        auto bacc = Space::create(NodeKind::uint(1), bob->log, b1.keys->signing, his, 1);
        if (!bacc) held::fail("bob's account");
        auto bnamed = bacc->space.write(bob->log, b1.keys->signing,
                                        {account::create_contact(alice_id, "Alice", space, true, true),
                                         account::create_device(b1.device, "B1", false, false),
                                         account::create_device(b2.device, "B2", true, true)},
                                        2);
        if (!bnamed) held::fail("bob's devices");
        const std::vector endpoints{
            velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(b2_port))->record()};
        // The host operations are worked out from the account's state, so the entry that creates
        // device B2 must have been written before this one.
        auto hosted = bacc->space.write(
            bob->log, b1.keys->signing,
            account::own_host_ops(bacc->space.state(), b2.device, true, true, endpoints, true), 3);
        if (!hosted) held::fail("B2 as host");
        // The records stand in the order they were written, genesis first. Both of bob's
        // directories get the same list, though B1's key signed all of it.
        const Records bob_entries{bacc->genesis.encode(), bnamed->encode(), hosted->encode()};
        hold(b1, *alice, bacc->space.id(), bob_entries, space, rel_entries);
        hold(b2, *alice, bacc->space.id(), bob_entries, space, rel_entries);
    }

    // Used for the first start and for the restart. The home is the same both times, so the
    // restarted hub finds what it held before; B2 is the one peer set here.
    void start_b1() {
        auto laptop = config_of("B1");
        laptop.peers = {"127.0.0.1:" + std::to_string(b2_port)};
        hb1 = std::make_unique<LoopbackHub>(b1.home, std::move(laptop), bench_loopback::Prepare{}, "offline-b1");
    }
    // Alice dials B1: in touch with bob, she learns his reach list.
    void meet_b1() {
        auto& to = *hb1->hub();
        // The address is read from the running hub, so B1 must be up. The link's public key goes
        // into the target along with it.
        auto target = velkaron_link::endpoint::Target::make(*to.endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            to.keys->link->public_key());
        auto got = ha->block_on(ha->hub()->endpoint.connect(std::move(target)));
        if (!got) held::fail("alice could not dial B1");
        ha->hub()->sessions->on_session(velkarond::daemon::link_session(std::move(*got)));
    }
    bool names_b2() {
        const auto list = ha->hub()->core()->reach_of(space, bob->log.id());
        // The host is matched by link key, and one matching entry in the list is enough.
        return std::ranges::any_of(list, [&](const relationship::Reach& r) { return r.host == b2.link; });
    }
    // Asks by bob's identity, not by device, so a session with either of his hubs would count.
    bool in_touch() { return ha->hub()->sessions->people_in_touch().contains(bob->log.id()); }
    bool holds(const LoopbackHub& h, const Key32& id) const {
        // held points into core's holders, so core stays in a local until the entry has been
        // looked up. A space the hub does not hold gives false rather than an error.
        auto core = h.hub()->core();
        const auto* held = velkarond::core::open_in(core->holders, space);
        return held && held->entry(id) != nullptr;
    }
    // B1 stopped, alice out of touch with bob, and B2 holding all alice has.
    void bob_away() {
        const auto heads = [&](const LoopbackHub& h) { return h.hub()->core()->heads(space); };
        // Equal heads on all three before B1 stops mean that B2 lacks nothing older, so the time
        // measured later is that of the new entry and not of a catch-up.
        if (!until([&] { return heads(*ha) == heads(*hb1) && heads(*hb1) == heads(*hb2); }))
            held::fail("the three never held the same heads");
        hb1.reset();
        // Alice's hub may take a while to notice that B1 is gone. A write made before that could
        // be tried over the old session instead of going to the host.
        if (!until([&] { return !in_touch(); })) held::fail("alice stays in touch with bob");
    }
};

using Write = std::function<Key32(World&, int)>;

// Each round in a world of its own: once alice has been in touch with
// B2, it is her way to bob and nothing goes as an envelope.
void offline_delivery(benchmark::State& state, const Write& write) {
    double to_b1_ms = 0;
    double to_b2_ms = 0;
    int delivered = 0;
    // Numbers the world and its write alike: the first pass builds World(0), writes with 0 and
    // leaves 1 here. After the loop it is the number of writes made, by which the sums are
    // divided.
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Building three hubs and waiting for them to agree is set-up and stays out of the timing.
        World w(round);
        w.bob_away();
        state.ResumeTiming();
        const auto begun = Clock::now();
        const Key32 id = write(w, round++);
        // On a timeout the benchmark is marked as failed, and the loop must be left by hand, as
        // SkipWithError does not leave it.
        if (!until([&] { return w.holds(*w.hb2, id); })) {
            state.SkipWithError("the entry never reached B2");
            break;
        }
        const double at_b2 = std::chrono::duration<double>(Clock::now() - begun).count();
        to_b2_ms += at_b2 * 1000;
        // This is the time reported, in seconds as the library expects: 0.8 here adds 800 to the
        // millisecond sum. The restart below shows up in a counter alone.
        state.SetIterationTime(at_b2);
        // Taken before the hub is built, so B1's own start-up is part of the restart figure.
        const auto restarted = Clock::now();
        w.start_b1();
        if (!until([&] { return w.holds(*w.hb1, id); })) {
            state.SkipWithError("the entry never reached B1 after its restart");
            break;
        }
        to_b1_ms += std::chrono::duration<double>(Clock::now() - restarted).count() * 1000;
        // An empty answer means that alice's hub has recorded the entry as delivered to bob.
        // Missing the 5 s does not fail the round; it just leaves the count lower than the number
        // of rounds.
        if (until([&] { return w.ha->hub()->mailbox->not_sent(w.space, w.bob->log.id(), {id}).empty(); }, 5s))
            ++delivered;
    }
    // At least 1, so that the division holds even if no write was made.
    const double n = std::max<double>(1, static_cast<double>(round));
    state.counters["write_to_b2_ms"] = to_b2_ms / n;
    state.counters["b1_restart_to_held_ms"] = to_b1_ms / n;
    state.counters["recorded_delivered"] = delivered;
}

void BM_OfflineEntry(benchmark::State& state) {
    offline_delivery(state, [](World& w, int round) {
        std::optional<velkaron_space::entry::NodeId> conversation;
        {
            // The inner scope lets go of core before write_and_push is called; just the
            // conversation's id is carried out.
            auto core = w.ha->hub()->core();
            conversation = relationship::conversation(*velkarond::core::open_in(core->holders, w.space));
        }
        if (!conversation) held::fail("no conversation");
        auto ids = w.ha->hub()->write_and_push(
            w.space, {relationship::create_message(*conversation, "while you are away " + std::to_string(round))});
        if (!ids || ids->empty()) held::fail("write");
        // One operation was handed in, and the first id returned is the entry the caller waits for
        // at B2 and then at B1.
        return ids->front();
    });
}
// Manual time makes the library report what SetIterationTime was given. The count is fixed at five
// because each iteration builds a whole world.
BENCHMARK(BM_OfflineEntry)->Name("mailbox_offline/entry_write_to_held_at_host_laptop_stopped")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OfflineMessage(benchmark::State& state) {
    offline_delivery(state, [](World& w, int round) {
        const Key32 bob = w.bob->log.id();
        // Bob is named by his identity id, not by a contact name. The text is 380 letters plus the
        // round number, so 381 characters in rounds 0 to 4.
        velkarond::contacts::SayArgs args{velkaron_interface::Ref::Id{velkaron_interface::Bytes(bob.begin(), bob.end())},
                                          std::string(380, 'm') + std::to_string(round),
                                          {},
                                          {}};
        // say is a task, run to its end on alice's runtime, so the measured time includes all that
        // say does before it returns.
        auto said = w.ha->block_on(velkarond::contacts::say(w.ha->hub(), std::move(args)));
        if (!said) held::fail("say");
        return said->entry;
    });
}
BENCHMARK(BM_OfflineMessage)->Name("mailbox_offline/say_to_held_at_host_laptop_stopped")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench_velkarond_mailbox_offline

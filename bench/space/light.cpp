// Going light: two members write alternately into a files space, the owner writes a
// checkpoint, and a replica goes light at it. Prints, for 10^4 and 10^5 entries, the time of
// go_light (best of the repetitions, each on a fresh replica), the size of the light holder's
// file, and the times to write and to read that file back.

#include "space/light.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "identity/log.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"

namespace bench_space_light {
namespace {

using namespace velkaron_space::space;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using Clock = std::chrono::steady_clock;

// The order of the members matters: they are initialised as declared, and the log is created from
// the device's keys, so device has to come first.
struct Person {
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the process with status 1 instead of asserting, so a broken setup also stops a build that
// defines NDEBUG and never prints figures.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", what);
        std::exit(1);
    }
}

// One line of output comes from three stages: the owner's space is built and its entries kept in
// sealed form, fresh replicas each time one go_light, and a last replica gives the light file that
// is encoded and decoded. Building and receiving are never inside a go_light timing.
void run(std::size_t entries, int repetitions) {
    Person a, b;
    const NodeKind files = NodeKind::uint(velkaron_space::numbers::space_kind::FILES);
    auto made = Space::create(files, a.created.log, a.device.signing,
                              std::array{a.device.hybrid.public_key()}, 1);
    check(made.has_value(), "create");
    Space& s = made->space;
    // The same two log states go to the owner's space here and to each replica later.
    const std::vector<IdentityRef> states{a.created.log.state(), b.created.log.state()};
    s.set_identities(states);
    const std::array members{NewMember{b.created.log.id(), 1, b.device.hybrid.public_key()}};
    check(s.add_members(a.created.log, a.device.signing, members, {}, 2).has_value(), "add");

    const auto build_start = Clock::now();
    for (std::size_t i = 0; i < entries; ++i) {
        // The writers change every three entries: i = 0, 1, 2 are a's, 3, 4, 5 are b's, and 6 is
        // a's again.
        Person& who = (i / 3) % 2 == 0 ? a : b;
        Ops ops;
        ops.push_back(SpaceOp::create(NodeKind::uint(1), velkaron_space::state::ROOT,
                                      "n" + std::to_string(i), {}));
        check(
            s.write_entry(who.created.log, who.device.signing, std::move(ops), 10 + i).has_value(),
            "write");
    }
    // The time given is one past that of the last entry, 10 + (entries - 1). Writing the
    // checkpoint counts towards the build time, while creating the space and adding b do not.
    auto cp = s.write_checkpoint(a.created.log, a.device.signing, 10 + entries);
    check(cp.has_value(), "checkpoint");
    const double build = seconds_since(build_start);

    // In the graph's order, as a holder stores them.
    std::vector<SealedEntry> sealed;
    // The genesis has to be first: replicas are opened from sealed.front() and receive the rest.
    for (const Id32& id : s.graph().sequence()) sealed.push_back(*s.sealed(id));
    // A view of one key pair, not a copy, so b must outlive it. The replicas thus read the space
    // with the second member's keys, not the owner's.
    const std::span<const HybridKeyPair> pairs{&b.device.hybrid, 1};

    // The start value lies far above any real time, so the first std::min replaces it.
    double best = 1e300, fold = 0, restart = 0;
    std::vector<std::uint8_t> file;
    std::size_t skeletons = 0;
    std::size_t state_bytes = 0;
    for (int r = 0; r < repetitions; ++r) {
        // Built anew in each repetition because opening the replica moves the ring away.
        Keyring ring = Space::keys_in(sealed, pairs);
        auto replica = Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
        check(replica.has_value(), "replica");
        replica->set_identities(states);
        (void)replica->receive_all(std::vector<SealedEntry>(sealed.begin() + 1, sealed.end()),
                                   pairs);
        // The results of receive_all are dropped, so this count is what shows that the replica
        // holds the whole space before anything is timed.
        check(replica->graph().size() == sealed.size(), "every entry placed");
        auto found = replica->checkpoint_in(cp->id);
        check(found.has_value(), "checkpoint found");
        // Measured once, and before go_light, while the replica still has its full history.
        // Neither part falls inside the go_light timing below.
        if (r == 0) {
            // The parts of go_light that fold and restart the state.
            auto start = Clock::now();
            auto before = replica->state_before(found->first);
            fold = seconds_since(start);
            start = Clock::now();
            auto back = State::from_canonical(files, before->canonical());
            restart = seconds_since(start);
            check(back.has_value(), "canonical");
        }
        const auto start = Clock::now();
        auto root = replica->go_light(found->first, cp->id);
        const double took = seconds_since(start);
        check(root.has_value(), "go_light");
        best = std::min(best, took);
        // Taken after the clock has been read, so encoding the file does not add to the go_light
        // time.
        if (r == 0) {
            auto parts = replica->light_parts();
            file = parts->encode();
            state_bytes = parts->state.encoded_len();
            skeletons = replica->light()->skeletons;
        }
    }

    // The file written and read back, best of the repetitions.
    double write_best = 1e300, read_best = 1e300;
    {
        // The replicas above ended with their repetitions, so one more is brought to the light
        // state, untimed, and then serves every write and read.
        Keyring ring = Space::keys_in(sealed, pairs);
        auto replica = Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
        replica->set_identities(states);
        (void)replica->receive_all(std::vector<SealedEntry>(sealed.begin() + 1, sealed.end()),
                                   pairs);
        auto found = replica->checkpoint_in(cp->id);
        check(replica->go_light(found->first, cp->id).has_value(), "go_light");
        for (int r = 0; r < repetitions; ++r) {
            auto start = Clock::now();
            // The write time covers gathering the parts as well as encoding them. Both directions
            // work on bytes in memory; no disk is involved.
            auto parts = replica->light_parts();
            auto bytes = parts->encode();
            write_best = std::min(write_best, seconds_since(start));
            start = Clock::now();
            auto back = LightParts::decode(bytes, replica->id());
            read_best = std::min(read_best, seconds_since(start));
            check(back.has_value(), "decode");
        }
    }

    // What the file holds besides the state. With 1,000,000 bytes, a state of 400,000 and 10,000
    // skeletons, 60.0 bytes per skeleton are printed.
    const std::size_t rest = file.size() - state_bytes;
    // go_light is the best repetition, but fold and restart come from the first one alone, so the
    // parts need not add up to the whole. A best of 0.05 s over 10,000 entries prints as 50.0 ms
    // and 5.00 us per entry. Without skeletons the last ratio is printed as 0.0 instead of
    // dividing by zero.
    std::printf(
        "entries %zu: built in %.1f s; go_light %.1f ms (%.2f us per entry; of it the fold before "
        "the frontier %.1f ms, the canonical restart %.1f ms); skeletons %zu; "
        "light.bin %zu bytes (state %zu, the rest %.1f bytes per skeleton); write %.1f ms, "
        "read %.1f ms\n",
        entries, build, best * 1e3, best * 1e6 / static_cast<double>(entries), fold * 1e3,
        restart * 1e3, skeletons, file.size(), state_bytes,
        skeletons ? static_cast<double>(rest) / static_cast<double>(skeletons) : 0.0,
        write_best * 1e3, read_best * 1e3);
    // Shows the small size's line before the much longer large run starts, also when the output
    // goes to a pipe.
    std::fflush(stdout);
}

}  // namespace
}  // namespace bench_space_light

int main(int argc, char** argv) {
    using namespace bench_space_light;
    // Optional argument: the largest size, 100000 unless given.
    std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    run(10000, 3);
    // The argument acts as a threshold: 50000 leaves only the run of 10,000, and 200000 still runs
    // 100,000. Text that is not a number parses as 0 and also leaves the small run alone.
    if (largest >= 100000) run(100000, 2);
    return 0;
}

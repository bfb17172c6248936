// The time from a guardian's `guarding-endorse` to the persona's endorse
// entry held by the person's device: two hubs in this process on loopback,
// Pat's only device and Gil's, each with an identity from setup, made
// contacts by a real exchange; Gil guards Pat through a persona of his, Pat
// names that persona her only guardian, and a recovery of hers has reached
// both devices. Each run is a new pair, since a guardian endorses a
// recovery once.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/velkarond/loopback_hub.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "identity/guardians.hpp"
#include "platform/allocator.hpp"
#include "sync/set.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/decide.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/recovery_words.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_guardians_endorse {
namespace {

namespace fs = std::filesystem;
namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench_loopback::LoopbackHub;
using velkarond::daemon::Bytes;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// Waits until `done` holds; false after `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    // The end is fixed once, so `limit` covers the whole wait and not each try. `done` is asked
    // before the clock is read, so a condition that already holds returns true at once, even with
    // a limit of zero, and one that turns true during the last sleep still counts.
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Pat's identity from setup; her recovery phrase kept for naming guardians.
bench_loopback::Prepare pat_keeping(std::optional<velkaron_crypto::bip39::SecretText>& words) {
    // The closure refers to the caller's `words`, so that object must stay in place for as long as
    // the closure may be called.
    return [&words](const velkarond::paths::Paths& paths, const velkarond::config::Config& config) {
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) return false;
        // The words are taken out before `install`, which is handed `prepared` by move.
        words = prepared->created.phrase.to_words();
        return velkarond::setup::install(paths, std::move(*prepared), config, "Pat").has_value();
    };
}

Key32 identity_of(Daemon& hub) { return hub.core()->identity->log.id(); }

// One pair of devices as the header says, up to the recovery both hold; a
// failure's text in `failed`.
struct Pair {
    // `pat_keeping(words)` binds to this object's own member, which is why `words` is declared
    // ahead of `pat` and why a Pair cannot be copied.
    explicit Pair(const fs::path& dir)
        : pat(dir / "pat", bench_loopback::loopback(""), pat_keeping(words), "endorse-bench"),
          gil(dir / "gil", bench_loopback::loopback(""), bench_loopback::identity("Gil"), "endorse-bench") {
        // Runs once both hubs are constructed. A failure is kept as text and not thrown, so the
        // caller can read it and both hubs are still torn down by the destructor.
        failed = ready();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Returns nothing when the pair is ready, otherwise what went wrong. The steps build on each
    // other: contacts, then the persona, then the policy naming it, then a recovery under that
    // policy. A result that has to show up on a hub is polled for up to 30 s before the next step
    // relies on it.
    std::optional<std::string> ready() {
        auto& p = *pat.hub();
        pat_id = identity_of(p);
        auto text = velkarond::contacts::invite(p, std::nullopt, std::nullopt, false, false, std::nullopt);
        if (!text) return text.error().message();
        velkaron_space::account::Met met;
        met.how = 1;
        auto accepted = gil.block_on(velkarond::contacts::accept(gil.hub(), met, *text, std::nullopt, true, true, true));
        if (!accepted) return velkarond::contacts::message(accepted.error());
        // Both lists must be filled, as `front()` is called on each just below.
        if (!within(30s, [&] { return p.core()->contacts().size() == 1 && gil.hub()->core()->contacts().size() == 1; })) {
            return "the contact records never appeared";
        }
        // Each name is the one the other side's hub shows: Gil's as Pat's hub lists him, used on
        // her hub, and Pat's as Gil's hub lists her, used on his.
        const velkaron_interface::Ref gils_name = velkaron_interface::Ref::Name{p.core()->contacts().front().display_name};
        pat_ref = velkaron_interface::Ref::Name{gil.hub()->core()->contacts().front().display_name};

        auto role = gil.block_on(guardians::accept_role(gil.hub(), pat_ref));
        if (!role) return role.error().message();
        persona = role->persona;
        if (!within(30s, [&] {
                auto shown = guardians::show(p);
                return shown && shown->ready.size() == 1;
            })) {
            return "the persona never reached Pat";
        }
        auto named = guardians::set(p, {gils_name}, 1, 2, words);
        if (!named) return velkarond::recovery::message(named.error());
        if (!within(30s, [&] { return guardians::guarded(*gil.hub()).size() == 1; })) return "Gil never guarded Pat";

        // A recovery of Pat under her policy: Gil takes it in as a peer
        // would send it, and passes it on to her device as tending does.
        std::vector<Bytes> encoded;
        {
            // The block ends the core handle, and with it the use of `log` borrowed from it,
            // before the hub is asked to ingest and deliver.
            auto core = gil.hub()->core();
            const auto* log = guardians::other_log(*core, pat_id);
            if (!log) return "Pat's log is not on Gil's device";
            const auto policy = ig::current_policy(*log);
            if (!policy) return "Pat has no policy";
            const auto root = velkaron_crypto::sign::SigningKey::generate();
            const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate().public_key();
            auto entry =
                ig::recover_entry(*log, ig::recovery_parents(*log), root, {}, link, policy->entry, std::nullopt);
            if (!entry) return entry.error().message();
            encoded.push_back(entry->encode());
            recovery = *guardians::recovery_of_entry(*entry);
        }
        // Both hubs are asked about Pat's log under this one label, derived from her id;
        // `pat_holds` uses it again.
        label = velkaron_sync::identity_log_label(pat_id);
        if (auto taken = gil.hub()->sessions->ingest(label, encoded, {}); !taken) return taken.error().message();
        gil.block_on(guardians::deliver(gil.hub(), pat_id, encoded));
        if (!within(30s, [&] { return p.core()->has(label, recovery->entry); })) return "Pat never held the recovery";
        // Pat holding the entry does not show that Gil's device has recorded it as seen, so that
        // is waited for separately, before any timing starts.
        if (!within(30s, [&] { return guardians::load_seen(*gil.hub()).first.contains(guardians::hex(recovery->entry)); })) {
            return "Gil never saw the recovery";
        }
        return std::nullopt;
    }

    // The persona's log: every entry Pat's device is to hold.
    std::vector<Key32> personas_entries() {
        // Empty when the persona is not running; the caller's check then fails, since 0 is not 0 +
        // 1.
        std::vector<Key32> out;
        auto running = guardians::service(*gil.hub(), persona);
        if (!running) return out;
        auto core = running->hub->core();
        for (const auto& e : core->identity->log.entries()) out.push_back(e.id());
        return out;
    }
    bool pat_holds(const std::vector<Key32>& ids) {
        auto core = pat.hub()->core();
        // The persona's entries are looked up under the label of Pat's log. An empty list would
        // pass, but the caller gets here only with at least one entry.
        return std::ranges::all_of(ids, [&](const Key32& id) { return core->has(label, id); });
    }

    // Declared first so that it exists before `pat` is built and is destroyed after both hubs.
    std::optional<velkaron_crypto::bip39::SecretText> words;
    LoopbackHub pat;
    LoopbackHub gil;
    Key32 pat_id{};
    Key32 persona{};
    Key32 label{};
    velkaron_interface::Ref pat_ref = velkaron_interface::Ref::Name{""};
    std::optional<ig::Recovery> recovery;
    std::optional<std::string> failed;
};

// Only the span passed to `SetIterationTime` is measured; setting up and tearing down the pair
// stay outside it.
void BM_EndorseToHeldByPatsDevice(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-endorse-bench-" + std::to_string(::getpid()));
    int runs = 0;
    double endorse_ms = 0;
    for (auto _ : state) {
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        // Kept outside the block so the text outlives the pair, whose hubs are gone before the
        // failure is reported or the directory removed.
        std::optional<std::string> failed;
        {
            Pair pair(round);
            if (pair.failed) {
                failed = pair.failed;
            } else {
                const auto before = pair.personas_entries().size();
                const auto begun = Clock::now();
                auto endorsed = pair.gil.block_on(
                    guardians::endorse(pair.gil.hub(), pair.pat_ref, pair.recovery->fingerprint(), true));
                // Taken as soon as the call returns. If it returns after 12 ms and Pat's device is
                // seen to hold the entry at 20 ms, `endorse_ms` gains 12 while the iteration
                // counts 20.
                const auto answered = Clock::now();
                const auto entries = pair.personas_entries();
                if (!endorsed) {
                    // From here on, one more entry is required in the persona's log: with 3
                    // before, exactly 4 after. Without this check, waiting for Pat to hold the old
                    // entries could pass for a delivery.
                    failed = endorsed.error().message();
                } else if (entries.size() != before + 1) {
                    failed = "the endorse wrote no entry";
                } else if (!within(30s, [&] { return pair.pat_holds(entries); })) {
                    failed = "Pat's device never held the endorse entry";
                } else {
                    // The wait sleeps at least 1 ms between checks, so the time is resolved no
                    // finer than that.
                    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
                    endorse_ms += std::chrono::duration<double, std::milli>(answered - begun).count();
                }
            }
        }
        if (failed) {
            state.SkipWithError(failed->c_str());
            break;
        }
    }
    if (state.iterations() > 0) state.counters["endorse_ms"] = endorse_ms / static_cast<double>(state.iterations());
    state.SetLabel("guarding-endorse to the entry held by the person's device, loopback");
    std::error_code ec;
    // Reached after a failed run too; the error code overload keeps a failed removal from
    // throwing.
    fs::remove_all(dir, ec);
}
// The count is fixed, since the library would otherwise choose its own number of iterations, each
// setting up two hubs.
BENCHMARK(BM_EndorseToHeldByPatsDevice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench_velkarond_guardians_endorse

int main(int argc, char** argv) {
    // Tuned before the library is initialized and before any hub starts.
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

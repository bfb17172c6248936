/*
 * Keeps two maps, chosen devices and resting ones, and moves entries between them on each pass of
 * tick. A pass first clears rests that no longer apply, then retires chosen entries whose dial or
 * keep time has run out, and last lets choose pick from the survivors and the eligible trusted
 * devices. The dial times recorded between passes are what the next pass judges. Each map has its
 * own mutex, and the step that needs both takes them together.
 */
#include "velkarond/neighbours/neighbours.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "velkarond/known/surroundings.hpp"

namespace velkarond::neighbours {

using namespace std::chrono_literals;

bool Neighbours::is(const Key32& device) {
    std::lock_guard g(chosen_mutex);
    return chosen.contains(device);
}

std::set<Key32> Neighbours::devices() {
    std::lock_guard g(chosen_mutex);
    std::set<Key32> out;
    for (const auto& [k, n] : chosen) out.insert(k);
    return out;
}

std::set<Key32> Neighbours::statics() {
    std::lock_guard g(chosen_mutex);
    std::set<Key32> out;
    for (const auto& [k, n] : chosen) out.insert(n.link);
    return out;
}

void Neighbours::dialling(const Key32& device, Mono now) {
    std::lock_guard g(chosen_mutex);
    // The first dial time stands until tick clears it: a repeated dial does not move it, so
    // retries cannot stretch the dial_given limit.
    if (auto it = chosen.find(device); it != chosen.end() && !it->second.dialling) {
        it->second.dialling = now;
    }
}

Random Random::system() {
    return Random{
        [] {
            Key32 k{};
            velkaron_crypto::random::fill_random(k);
            return k;
        },
        [] {
            std::array<std::uint8_t, 2> b{};
            velkaron_crypto::random::fill_random(b);
            // Low byte first: bytes 0x34 and 0x12 give 0x1234.
            return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        },
    };
}

void tick(Neighbours& n, known::Surroundings& hub, const std::vector<known::Theirs>& trusted,
          const Random& random) {
    const Mono now = hub.clock().mono();
    const auto groups = hub.groups(trusted);
    const auto used = hub.used_at();

    std::map<Key32, const known::Theirs*> by_device;
    std::map<Key32, bool> connected;
    for (const auto& t : trusted) {
        by_device.emplace(t.device, &t);
        connected.emplace(t.device, hub.has_session(t.link()));
    }
    {
        std::lock_guard g(n.rests_mutex);
        // A rest goes, with its failure count, once its device is no longer trusted or has a
        // session.
        std::erase_if(n.rests, [&](const auto& e) {
            auto c = connected.find(e.first);
            return c == connected.end() || c->second;
        });
    }

    std::vector<Key32> current;
    {
        std::scoped_lock g(n.chosen_mutex, n.rests_mutex);
        for (auto it = n.chosen.begin(); it != n.chosen.end();) {
            auto& nb = it->second;
            if (hub.has_session(nb.link)) {
                nb.dialling.reset();
                n.rests.erase(it->first);
            } else if (nb.dialling && now - *nb.dialling >= dial_given) {
                // An expired rest stays in the map, so its count carries on: after 2 earlier
                // failures this one is the third and rests 600 * 4 = 2400 s.
                auto r = n.rests.find(it->first);
                const std::uint32_t failures = r == n.rests.end() ? 1 : r->second.failures + 1;
                n.rests.insert_or_assign(it->first, Rest{now + rest_for(failures), failures});
                it = n.chosen.erase(it);
                continue;
            }
            // Reached by connected neighbours too. The failure count is carried over unchanged,
            // since the end of a keep time is no failure.
            if (now >= nb.keep_until) {
                auto r = n.rests.find(it->first);
                const std::uint32_t failures = r == n.rests.end() ? 0 : r->second.failures;
                n.rests.insert_or_assign(it->first, Rest{now + rest_after_keep, failures});
                it = n.chosen.erase(it);
                continue;
            }
            current.push_back(it->first);
            ++it;
        }
    }

    std::vector<Candidate> candidates;
    {
        std::lock_guard g(n.rests_mutex);
        for (const auto& t : trusted) {
            auto r = n.rests.find(t.device);
            if (r != n.rests.end() && r->second.until > now) continue;
            Candidate c;
            if (auto u = used.find(t.identity); u != used.end()) c.used_at = u->second;
            c.device = t.device;
            c.connected = connected[t.device];
            c.endpoint = t.endpoint;
            c.failed = r != n.rests.end() && r->second.failures != 0;
            candidates.push_back(c);
        }
    }

    const Limits limits = hub.helps() ? helping : sparing;
    const auto choice = choose(candidates, groups, current, limits, random.seed());

    std::lock_guard g(n.chosen_mutex);
    const std::set<Key32> chosen_now(choice.begin(), choice.end());
    // Neighbours that choose left out go without a rest; those it kept retain their link and keep
    // time.
    std::erase_if(n.chosen, [&](const auto& e) { return !chosen_now.contains(e.first); });
    for (const auto& k : choice) {
        auto t = by_device.find(k);
        if (t == by_device.end() || n.chosen.contains(k)) continue;
        // Gives 1200 to 2399 s: a draw of 5000 leaves 200, so 1400 s. The spread stops neighbours
        // chosen in one pass from all ending together.
        const auto keep = std::chrono::seconds(1200 + random.u16() % 1200);
        n.chosen.emplace(k, Neighbour{t->second->link(), std::nullopt, now + keep});
    }
}

std::shared_ptr<Neighbours> make_neighbours() { return std::make_shared<Neighbours>(); }

}  // namespace velkarond::neighbours

// The exchanges' bookkeeping: numbers, pushes and held-back ids, flows,
// and the devices that run older software.

#include "velkarond/net/exchanges.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "encoding/value.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::exchange {

namespace {

// Halves the batch but never below 8, so 256 becomes 128 and 8 stays 8, and goes back to one
// request at a time.
void shrink(Flow& f) {
    f.batch = std::max<std::uint64_t>(f.batch / 2, 8);
    f.depth = 1;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Exchanges::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (auto record = velkaron_encoding::value::Record::decode(bytes)) {
        if (auto list = record->opt_list(1); list && *list) {
            std::lock_guard g(mutex_);
            for (const auto& item : **list) {
                const auto* b = item.as_bytes();
                // An entry that is not 32 bytes long is skipped on its own; the others still
                // count.
                if (!b || b->size() != 32) continue;
                Key32 key{};
                std::copy(b->begin(), b->end(), key.begin());
                old_devices_.insert(key);
            }
        }
    }
    // Set even if the file was absent or did not decode, so a later save() can write it. Until
    // then save() does nothing.
    std::lock_guard g(path_mutex_);
    path_ = path;
}

void Exchanges::save() {
    // Held through the write, with the keys copied inside it, so an older copy cannot overwrite a
    // newer one. The order is path_mutex_ first, then mutex_; taking them the other way round
    // could deadlock.
    std::lock_guard p(path_mutex_);
    if (!path_) return;
    std::set<Key32> keys;
    {
        std::lock_guard g(mutex_);
        keys = old_devices_;
    }
    velkaron_encoding::value::List items;
    for (const auto& k : keys) items.emplace_back(k);
    velkaron_encoding::value::Record record;
    record.insert(1, velkaron_encoding::value::Value(std::move(items)));
    auto written = paths::write_private(*path_, record.encode(), 0600);
    if (!written) log().warn("cannot keep which devices run older software: {}", written.error().message());
}

std::uint64_t Exchanges::number() {
    std::lock_guard g(mutex_);
    return ++count_;
}

void Exchanges::push_begins(const Key32& label, const Key32& device, const Stripe& stripe) {
    std::lock_guard g(mutex_);
    pushing_[label][device] = stripe;
}

void Exchanges::push_ended(const Key32& label, const Key32& device) {
    {
        std::lock_guard g(mutex_);
        if (auto it = pushing_.find(label); it != pushing_.end()) {
            // An unknown label or device changes nothing, which lets a run end its push more than
            // once. Empty labels are removed, so now_or_later can return early for them.
            it->second.erase(device);
            if (it->second.empty()) pushing_.erase(it);
        }
    }
    ended_.notify_all();
}

// With b in the stripe device D is pushing, the ids a, b, c return a and c, while b is held with D
// under the number. If nobody pushes the label, all ids come back.
std::vector<Key32> Exchanges::now_or_later(const Key32& label, std::uint64_t number, std::vector<Key32> ids) {
    std::lock_guard g(mutex_);
    auto pushers = pushing_.find(label);
    if (pushers == pushing_.end()) return ids;
    std::vector<Key32> now;
    std::vector<std::pair<Key32, Key32>> later;
    for (const auto& id : ids) {
        const Key32* by = nullptr;
        for (const auto& [device, stripe] : pushers->second) {
            if (in_stripe(id, stripe)) {
                by = &device;
                break;
            }
        }
        if (by) {
            later.emplace_back(id, *by);
        } else {
            now.push_back(id);
        }
    }
    if (!later.empty()) {
        auto [it, made] = deferred_.try_emplace(number);
        // The label is set by the first call only, so one number must stay with one label; ids
        // from later calls are added to those already held.
        if (made) it->second.label = label;
        it->second.held.insert(it->second.held.end(), later.begin(), later.end());
    }
    return now;
}

// With a held for D1 and b for D2, the end of D1's push gives a and true; after D2's it gives b
// and false, and the entry is gone. A number with nothing held gives no ids and false.
std::pair<std::vector<Key32>, bool> Exchanges::ready(std::uint64_t number) {
    std::lock_guard g(mutex_);
    auto it = deferred_.find(number);
    if (it == deferred_.end()) return {{}, false};
    std::set<Key32> still;
    if (auto p = pushing_.find(it->second.label); p != pushing_.end()) {
        for (const auto& [device, stripe] : p->second) still.insert(device);
    }
    std::vector<Key32> released;
    std::vector<std::pair<Key32, Key32>> staying;
    for (auto& pair : it->second.held) {
        if (still.contains(pair.second)) {
            staying.push_back(pair);
        } else {
            released.push_back(pair.first);
        }
    }
    const bool more = !staying.empty();
    if (more) {
        it->second.held = std::move(staying);
    } else {
        deferred_.erase(it);
    }
    return {std::move(released), more};
}

void Exchanges::forget(std::uint64_t number) {
    std::lock_guard g(mutex_);
    deferred_.erase(number);
}

bool Exchanges::old_software(const Key32& device) {
    std::lock_guard g(mutex_);
    return old_devices_.contains(device);
}

void Exchanges::note_old(const Key32& device) {
    {
        std::lock_guard g(mutex_);
        // Only a change goes on to the file, so repeated sightings cost no write. The lock is
        // released first because save() takes mutex_ itself.
        if (!old_devices_.insert(device).second) return;
    }
    log().info("{} runs software from before D113", net::short_id(device));
    save();
}

void Exchanges::note_new(const Key32& device) {
    {
        std::lock_guard g(mutex_);
        if (old_devices_.erase(device) == 0) return;
    }
    save();
}

std::pair<std::uint64_t, std::uint64_t> Exchanges::flow(const Key32& device, std::uint64_t cap) {
    std::lock_guard g(mutex_);
    auto it = flows_.find(device);
    if (it == flows_.end()) return {8, 1};
    // The stored depth is cut to the caller's cap but never below 1: depth 8 with cap 4 gives 4,
    // and cap 0 gives 1.
    return {it->second.batch, std::max<std::uint64_t>(std::min(cap, it->second.depth), 1)};
}

void Exchanges::answered(const Key32& device, bool ok, std::uint64_t bytes, Duration elapsed, Duration round_trip,
                         std::uint64_t cap) {
    std::lock_guard g(mutex_);
    // The best rate over all devices, this one's earlier rate included, is the yardstick for a
    // slow answer below.
    double best = 0.0;
    for (const auto& [k, f] : flows_) {
        if (!std::isnan(f.rate)) best = std::max(best, f.rate);
    }
    Flow& f = flows_[device];
    if (!ok) {
        shrink(f);
        return;
    }
    // The floor of one microsecond keeps an elapsed time of zero from dividing by zero.
    const double observed = static_cast<double>(bytes) / std::max(seconds(elapsed), 0.000001);
    // A rate of 0.0 means nothing was measured yet, so the first value is taken whole. Later ones
    // are averaged: 1000 followed by 2000 gives 1500.
    f.rate = f.rate == 0.0 ? observed : 0.5 * observed + 0.5 * f.rate;
    const Duration limit = 2 * round_trip + std::chrono::milliseconds(250);
    // With a round trip of 100 ms, an answer within 450 ms grows the flow. A slower one still does
    // if its rate is at least half the best: against 1000, a rate of 600 grows and 400 shrinks.
    if (elapsed <= limit || f.rate >= 0.5 * std::max(best, f.rate)) {
        // The batch grows first, from 8 to 256 in five good answers; only then does the depth
        // double, up to the cap.
        if (f.batch < 256) {
            f.batch = std::min<std::uint64_t>(f.batch * 2, 256);
        } else {
            f.depth = std::min<std::uint64_t>(f.depth * 2, std::max<std::uint64_t>(cap, 1));
        }
    } else {
        shrink(f);
    }
}

// Keeps the order of the first list, and any repeats in it.
std::vector<Key32> minus(std::span<const Key32> first, std::span<const Key32> second) {
    std::unordered_set<Key32, net::KeyHash32> drop(second.begin(), second.end());
    std::vector<Key32> out;
    for (const auto& id : first) {
        if (!drop.contains(id)) out.push_back(id);
    }
    return out;
}

}  // namespace velkarond::exchange

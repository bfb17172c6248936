// What a held conversation entry costs in memory: a relationship space of
// 10^3 and 10^4 entries, each one message said as the daemon says it,
// opened from its sealed entries as a held space is at a start. Prints the
// heap in use per entry of the opened space beside the entry's bytes on
// disk, and what its parts cost on their own: the sealed forms as decoded,
// and the opened entries as decoded from them. Printed beside it: the same
// space once it let go of the sealed forms a store keeps (as a held space
// does once entries.log has them), the store's bytes not counted. And the
// thread time the space took to open and take in its entries.

#include <malloc.h>
#include <time.h>

#include <array>
#include <optional>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/derive.hpp"
#include "identity/log.hpp"
#include "platform/allocator.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"

namespace bench_space_held_entry {
namespace {

using namespace velkaron_space;
using entry::NodeKind;
using entry::SealedEntry;
using entry::SpaceEntry;
using space::Space;
using Bytes = std::vector<std::uint8_t>;

// A store of sealed forms in memory, standing for entries.log: the forms'
// bytes one after another, as the log lays them out.
class Store final : public space::SealedReader {
  public:
    explicit Store(const std::vector<Bytes>& forms) {
        std::size_t total = 0;
        for (const Bytes& f : forms) total += 4 + f.size();
        bytes_.reserve(total);
        for (const Bytes& f : forms) {
            bytes_.insert(bytes_.end(), 4, 0);
            places_.push_back({bytes_.size(), static_cast<std::uint32_t>(f.size())});
            bytes_.insert(bytes_.end(), f.begin(), f.end());
        }
    }
    error::Result<Bytes> read(const space::SealedPlace& place) const override {
        const auto* at = bytes_.data() + place.offset;
        return Bytes(at, at + place.size);
    }
    const std::vector<space::SealedPlace>& places() const { return places_; }

  private:
    Bytes bytes_;
    std::vector<space::SealedPlace> places_;
};

struct Person {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void measure(std::size_t count) {
    Person a, b;
    auto created = Space::create_with(NodeKind::uint(numbers::space_kind::RELATIONSHIP), a.created.log,
                                   a.device.signing, std::array{a.device.hybrid.public_key(), b.device.hybrid.public_key()},
                                   relationship::genesis_ops(a.created.log.id(), b.created.log.id()), 1);
    if (!created) std::abort();
    std::optional<space::NewSpace> made(std::move(*created));
    const std::array states{a.created.log.state(), b.created.log.state()};
    std::vector<Bytes> sealed{made->genesis.encode()};
    {
        Space& space = made->space;
        space.set_identities(states);
        const auto conv = *relationship::conversation(space);
        for (std::size_t n = 1; n < count; ++n) {
            const Person& by = n % 2 ? a : b;
            auto written = space.write_entry(
                by.created.log, by.device.signing,
                {relationship::create_message(conv, "message number " + std::to_string(n) + ", a line of ordinary length")},
                1'700'000'000'000 + n);
            if (!written) std::abort();
            sealed.push_back(written->sealed.encode());
        }
    }
    made.reset();
    double on_disk = 0;
    for (const Bytes& s : sealed) on_disk += static_cast<double>(s.size() + 4);
    const double n = static_cast<double>(count);

    std::size_t before = heap_in_use();
    std::vector<SealedEntry> decoded;
    decoded.reserve(count);
    for (const Bytes& s : sealed) decoded.push_back(*SealedEntry::decode(s));
    const double sealed_form = static_cast<double>(heap_in_use() - before) / n;

    auto first = Space::open_genesis(decoded.front(), std::span(&a.device.hybrid, 1), states[0]);
    if (!first) std::abort();
    std::optional<Space> space(std::move(*first));
    before = heap_in_use();
    std::vector<SpaceEntry> opened;
    opened.reserve(count);
    for (const SealedEntry& s : decoded) opened.push_back(*s.open_with(*space->keyring().get(s.epoch())));
    const double entry_form = static_cast<double>(heap_in_use() - before) / n;
    opened.clear();
    opened.shrink_to_fit();
    decoded.clear();
    decoded.shrink_to_fit();
    space.reset();

    before = heap_in_use();
    const double started = thread_seconds();
    std::vector<SealedEntry> pass;
    for (const Bytes& s : sealed) pass.push_back(*SealedEntry::decode(s));
    first = Space::open_genesis(pass.front(), std::span(&a.device.hybrid, 1), states[0]);
    if (!first) std::abort();
    space.emplace(std::move(*first));
    space->set_identities(states);
    for (const auto& r : space->receive_all(std::move(pass), std::span(&a.device.hybrid, 1))) {
        if (!r) std::abort();
    }
    if (space->graph().size() != count) std::abort();
    space->shrink_to_fit();
    const double open_us = (thread_seconds() - started) * 1e6 / n;
    const double held = static_cast<double>(heap_in_use() - before) / n;

    // The store and its index by sealed id are made before the count starts.
    const std::size_t counted_from = heap_in_use();
    auto store = std::make_shared<const Store>(sealed);
    std::unordered_map<entry::Id32, space::SealedPlace, state::IdHash> where;
    where.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        where.emplace(velkaron_crypto::derive::hash(sealed[i]), store->places()[i]);
    const std::size_t store_heap = heap_in_use() - counted_from;
    space->read_sealed_from(store);
    const std::size_t let_go = space->let_go_stored([&](const entry::Id32& sealed_id) -> std::optional<space::SealedPlace> {
        const auto it = where.find(sealed_id);
        if (it == where.end()) return std::nullopt;
        return it->second;
    });
    if (let_go + 1 < count) std::abort();
    const double stored = (static_cast<double>(heap_in_use() - before) - static_cast<double>(store_heap)) / n;
    std::printf("  %6zu entries: held space %6.0f B/entry (%.2f times its %4.0f bytes on disk), %6.0f B/entry "
                "with its sealed forms kept by a store (%.2f times); alone: sealed form %5.0f B, opened entry %5.0f B\n",
                count, held, held / (on_disk / n), on_disk / n, stored, stored / (on_disk / n), sealed_form,
                entry_form);
    std::printf("  %6zu entries: opened and taken in at %.2f us/entry of thread time\n", count, open_us);
    std::fflush(stdout);
}

}  // namespace
}  // namespace bench_space_held_entry

int main() {
    velkaron_platform::allocator::tune();
    std::printf("Heap in use per held conversation entry (one message an entry), opened from its sealed entries\n");
    for (std::size_t count : {1'000, 10'000}) bench_space_held_entry::measure(count);
    return 0;
}

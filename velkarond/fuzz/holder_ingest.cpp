// Arbitrary batches taken in by a held space on the in-memory file model:
// real entries (whole, repeated or damaged) mixed with any bytes, in any
// order and grouping. What the holder indexes must read back from its log,
// and the space opened again from what reached the disk must agree with it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/derive.hpp"
#include "space/space.hpp"
#include "velkarond/fuzz/entry_batches.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using velkaron_space::space::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

struct HolderWorld {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    std::vector<velkaron_identity::log::HybridKeyPair> pairs{created.identity_key};
    std::vector<core::IdentityRef> states{created.log.state()};
    // The genesis first, then entries on it, a rotation, entries after it,
    // and the genesis of another space.
    std::vector<Bytes> entries;
    core::Id space_id{};

    HolderWorld() {
        const auto kind = velkaron_space::entry::NodeKind::uint(2);
        const std::array keys{created.identity_key.public_key()};
        auto made = *Space::create(kind, created.log, device.signing, keys, 1);
        space_id = made.space.id();
        entries.push_back(made.genesis.encode());
        auto op = [](std::uint8_t n) {
            return SpaceOp::create(velkaron_space::entry::NodeKind::uint(7), velkaron_space::state::ROOT, "f",
                                   velkaron_encoding::value::Record().with(1, Bytes(n, n)));
        };
        for (std::uint8_t i = 0; i < 8; ++i) entries.push_back(made.space.write(created.log, device.signing, {op(i)}, 2)->encode());
        entries.push_back(made.space.rotate(created.log, device.signing, keys, {}, 3)->first.encode());
        for (std::uint8_t i = 0; i < 4; ++i) entries.push_back(made.space.write(created.log, device.signing, {op(i)}, 4)->encode());
        entries.push_back(Space::create(kind, created.log, device.signing, keys, 5)->genesis.encode());
    }
};

const HolderWorld& holder_world() {
    static const HolderWorld w;
    return w;
}

// Everything the holder indexes reads back as the bytes of its id.
void check_index(const core::Holder& h) {
    if (h.ids.size() != h.ids.placed()) std::abort();
    for (const auto& [record, loc] : h.ids.places()) {
        auto bytes = h.get(record);
        if (!bytes || velkaron_crypto::derive::hash(*bytes) != record || !h.ids.contains(record)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const HolderWorld& w = holder_world();
    MemFs fs;
    fs.mkdirs("/data");
    velkarond::paths::Paths paths;
    paths.data_dir = "/data";
    auto opened = core::Holder::open(paths, w.space_id, w.pairs, w.states, fs);
    if (!opened) std::abort();
    core::Holder& h = *opened;

    read_batches(std::span(data, size), w.entries, [&](const std::vector<Bytes>& batch, auto&) {
        auto in = h.ingest(batch, w.pairs, w.states);
        if (!in || in->decoded > batch.size() || in->added.size() > in->decoded) std::abort();
        check_index(h);
    });

    MemFs image = fs.image();
    auto again = core::Holder::open(paths, w.space_id, w.pairs, w.states, image);
    if (!again) std::abort();
    check_index(*again);
    if (again->ids.size() != h.ids.size()) std::abort();
    if (h.space.has_value() != again->space.has_value()) std::abort();
    if (h.space && h.space->heads() != again->space->heads()) std::abort();
    return 0;
}

// Arbitrary batches of identity entries taken in by the core on the
// in-memory file model, by a device that is joining the identity or one
// that has it installed: real entries (whole, repeated or damaged), entries
// of another person and any bytes, in any order and grouping. What is held
// for joining stays within its bounds, every offered id reads back from
// identity.log, and the directory loads again with the same ids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "identity/log.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/ingest.hpp"
#include "velkarond/fuzz/entry_batches.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"
#include "velkarond/tests/store_people.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;
using Bytes = std::vector<std::uint8_t>;

struct IdentityWorld {
    DeviceKeys device = DeviceKeys::generate();
    DeviceKeys joining = DeviceKeys::generate();
    DeviceKeys third = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    velkaron_identity::log::Created other = *IdentityLog::create(DeviceKeys::generate());
    Bytes genesis;
    // The genesis, the entry adding the joining device, one on it, a key
    // change, and the other person's genesis.
    std::vector<Bytes> entries;

    IdentityWorld() {
        genesis = (*created.log.entries().begin()).encode();
        entries.push_back(genesis);
        auto& log = created.log;
        entries.push_back(log.add_key(device.signing, joining.request(log.id(), Power::Device), &created.identity_key)->encode());
        entries.push_back(log.add_key(device.signing, third.request(log.id(), Power::Device), &created.identity_key)->encode());
        entries.push_back(log.remove_key(device.signing, third.signing.public_key())->encode());
        entries.push_back((*other.log.entries().begin()).encode());
    }
};

const IdentityWorld& identity_world() {
    static const IdentityWorld w;
    return w;
}

void check_held(const core::Core& c) {
    std::size_t bytes = 0;
    for (const Bytes& b : c.joining_entries) bytes += b.size();
    if (c.joining_entries.size() > core::JOINING_LIMITS.max_entries || bytes > core::JOINING_LIMITS.max_bytes) {
        std::abort();
    }
    if (!c.identity) return;
    for (const auto& [id, loc] : c.identity->locs) {
        auto stored = c.identity->get(id);
        if (!stored) std::abort();
        auto entry = IdentityEntry::decode(*stored);
        if (!entry || entry->id() != id) std::abort();
    }
    for (const core::Id& id : c.identity->ids.ids(0, c.identity->ids.size())) {
        if (!c.identity->locs.contains(id)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const IdentityWorld& w = identity_world();
    if (size == 0) return 0;
    const bool installed = data[0] & 1;
    MemFs fs;
    fs.mkdirs("/data");
    fs.put("/data/format", {'2', '\n'});
    velkarond::paths::Paths paths;
    paths.data_dir = "/data";
    if (installed) fs.put("/data/identity.log", framed(std::vector<Bytes>{w.genesis}));
    const DeviceKeys& me = installed ? w.device : w.joining;
    auto keys = std::make_shared<const velkarond::keys::Keys>(keys_of(me));
    auto loaded = core::Core::load(paths, keys, fs);
    if (!loaded || loaded->identity.has_value() != installed) std::abort();
    core::Core& c = *loaded;
    const core::Id joining = w.created.log.id();

    read_batches(std::span(data, size).subspan(1), w.entries, [&](const std::vector<Bytes>& batch, auto&) {
        const bool had = c.identity.has_value();
        auto in = c.ingest_identity(batch, joining);
        if (!in) std::abort();  // the model fails no call here
        if (in->installed && (had || !c.identity)) std::abort();
        if (c.identity && c.identity->log.id() != joining) std::abort();
        check_held(c);
    });

    MemFs image = fs.image();
    auto again = core::Core::load(paths, keys, image);
    if (!again || again->identity.has_value() != c.identity.has_value()) std::abort();
    if (c.identity && !(again->identity->ids == c.identity->ids)) std::abort();
    return 0;
}

// Arbitrary batches of other people's identity entries taken in by the
// core on the in-memory file model, each batch under one of two people or
// an id that is nobody's: real entries (whole, repeated, damaged or of the
// wrong person) and any bytes, in any order and grouping. What is stashed
// stays within its bounds, every kept id reads back from its file under
// `others`, and the directory loads again with the same logs.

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

struct Person {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    // The genesis, two added devices (the second on the first) and a removal.
    std::vector<Bytes> entries;

    Person() {
        auto& log = created.log;
        entries.push_back((*log.entries().begin()).encode());
        const DeviceKeys a = DeviceKeys::generate(), b = DeviceKeys::generate();
        entries.push_back(log.add_key(device.signing, a.request(log.id(), Power::Device), &created.identity_key)->encode());
        entries.push_back(log.add_key(device.signing, b.request(log.id(), Power::Device), &created.identity_key)->encode());
        entries.push_back(log.remove_key(device.signing, a.signing.public_key())->encode());
    }
};

struct OtherWorld {
    Person me, a, b;
    std::vector<Bytes> pool;
    std::array<core::Id, 3> people{};

    OtherWorld() {
        for (const Person* p : {&a, &b}) pool.insert(pool.end(), p->entries.begin(), p->entries.end());
        people = {a.created.log.id(), b.created.log.id(), core::Id{1}};
    }
};

const OtherWorld& other_world() {
    static const OtherWorld w;
    return w;
}

void check(const core::Core& c) {
    std::size_t total = 0;
    for (const auto& [who, list] : c.stashed) {
        std::size_t bytes = 0;
        for (const Bytes& e : list) bytes += e.size();
        total += bytes;
        // The genesis is taken beyond the bounds, and starts the log at once.
        if (list.size() > core::STASH_LIMITS.max_entries || bytes > core::STASH_LIMITS.max_bytes) std::abort();
    }
    if (total > core::STASH_TOTAL_BYTES) std::abort();
    for (const auto& [who, other] : c.others) {
        if (other.log.id() != who || other.ids.size() != other.locs.size()) std::abort();
        for (const auto& [id, loc] : other.locs) {
            auto stored = other.file.read(loc);
            if (!stored) std::abort();
            auto entry = IdentityEntry::decode(*stored);
            if (!entry || entry->id() != id || !other.ids.contains(id)) std::abort();
        }
    }
    if (c.states.size() != 1 + c.others.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const OtherWorld& w = other_world();
    MemFs fs;
    fs.mkdirs("/data");
    fs.put("/data/format", {'2', '\n'});
    fs.put("/data/identity.log", framed(std::vector<Bytes>{w.me.entries.front()}));
    velkarond::paths::Paths paths;
    paths.data_dir = "/data";
    auto keys = std::make_shared<const velkarond::keys::Keys>(keys_of(w.me.device));
    auto loaded = core::Core::load(paths, keys, fs);
    if (!loaded || !loaded->identity) std::abort();
    core::Core& c = *loaded;

    read_batches(std::span(data, size), w.pool, [&](const std::vector<Bytes>& batch, auto& next) {
        auto in = c.ingest_other(w.people[next() % w.people.size()], batch);
        if (!in) std::abort();  // the model fails no call here
        check(c);
    });

    MemFs image = fs.image();
    auto again = core::Core::load(paths, keys, image);
    if (!again || again->others.size() != c.others.size()) std::abort();
    for (const auto& [who, other] : c.others) {
        auto it = again->others.find(who);
        if (it == again->others.end() || !(it->second.ids == other.ids)) std::abort();
    }
    return 0;
}

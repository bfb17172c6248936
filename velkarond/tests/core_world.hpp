#pragma once
// A data directory on the in-memory file model for core tests: people with
// their devices, spaces written by them and stored under `spaces`, logs
// under `others`, and the core loaded from it all.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/space.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/keys_of.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::NewSpace;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using velkaron_encoding::text::hex;

inline Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A person with the device that created their identity, and a second one.
struct Person {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    DeviceKeys second = DeviceKeys::generate();

    const IdentityLog& log() const { return created.log; }
    const core::Id& id() const { return created.log.id(); }
    IdentityEntry genesis() const { return *created.log.entries().begin(); }
    IdentityEntry add_second() {
        return *created.log.add_key(device.signing, second.request(id(), Power::Device), &created.identity_key);
    }
    std::vector<Bytes> entries() const { return core::log_bytes(created.log); }
};

// A space as its author wrote it, entries in the order written.
struct Written {
    NewSpace made;
    std::vector<SealedEntry> entries;
    core::Id id() const { return made.space.id(); }
};

class CoreWorld : public ::testing::Test {
  protected:
    CoreWorld() {
        paths.data_dir = "/data";
        ops.mkdirs("/data");
        ops.put("/data/format", text_bytes("2\n"));
    }

    // identity.log holding the person's log.
    void install(const Person& who) { ops.put("/data/identity.log", framed(who.entries())); }

    // A space started by `who` with the ops of its genesis (by default the
    // author alone as its owner).
    Written space(const Person& who, std::uint64_t kind, std::optional<std::vector<SpaceOp>> genesis = {}) {
        std::array recipients{who.created.identity_key.public_key()};
        auto made = genesis ? Space::create_with(NodeKind::uint(kind), who.log(), who.device.signing, recipients,
                                                 std::move(*genesis), 1)
                            : Space::create(NodeKind::uint(kind), who.log(), who.device.signing, recipients, 1);
        if (!made) std::abort();
        Written w{std::move(*made), {}};
        w.entries.push_back(w.made.genesis);
        return w;
    }
    SealedEntry write(Written& w, const Person& who, std::vector<SpaceOp> ops_, std::optional<std::uint64_t> time = 2,
                      const DeviceKeys* device = nullptr) {
        auto sealed = w.made.space.write(who.log(), (device ? *device : who.device).signing, std::move(ops_), time);
        if (!sealed) std::abort();
        w.entries.push_back(*sealed);
        return *sealed;
    }
    // The entry id of a sealed entry of the space.
    static core::Id entry_id(const Written& w, const SealedEntry& s) {
        for (const core::Id& id : w.made.space.graph().sequence()) {
            const auto held = w.made.space.sealed(id);
            if (held && held->sealed_id() == s.sealed_id()) return id;
        }
        std::abort();
    }
    // The space's entries.log under `spaces`, in a folder of the given name.
    void store(const Written& w, std::optional<std::string> folder = {}) {
        std::vector<Bytes> records;
        for (const auto& e : w.entries) records.push_back(e.encode());
        const auto dir = paths.spaces() / folder.value_or(hex(w.id()));
        ops.mkdirs(dir);
        ops.put(dir / "entries.log", framed(records));
    }
    void store_other(const Person& who, std::optional<std::string> name = {}) {
        ops.mkdirs(paths.others());
        ops.put(paths.others() / name.value_or(hex(who.id())), framed(who.entries()));
    }

    core::Result<core::Core> load(const Person& who) { return load_from(ops, who); }
    core::Result<core::Core> load_from(MemFs& fs, const Person& who) {
        return core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(keys_of(who.device)), fs);
    }
    core::Core loaded(const Person& who) {
        auto c = load(who);
        if (!c) {
            ADD_FAILURE() << c.error().message();
            std::abort();
        }
        return std::move(*c);
    }

    MemFs ops;
    velkarond::paths::Paths paths;
};

}  // namespace

#pragma once
// Several devices for the hand-on tests, each with its own data directory
// on its own file model and its own object store: a group shared by me,
// bob and carol, written to by its members, handed on by one core and
// followed by the others.

#include <functional>
#include <memory>

#include "blob/store.hpp"
#include "space/group.hpp"
#include "velkarond/tests/core_people.hpp"

namespace {

using velkaron_blob::store::MemStore;

// One device's data directory, its core and its object store.
struct DataDevice {
    std::unique_ptr<MemFs> fs = std::make_unique<MemFs>();
    std::unique_ptr<MemStore> store = std::make_unique<MemStore>();
    std::optional<core::Core> core;
    std::shared_ptr<const velkarond::keys::Keys> keys;
    velkarond::paths::Paths paths;

    core::Core& operator*() { return *core; }
    core::Core* operator->() { return &*core; }
    core::Holder& holder(const core::Id& id) { return core->holders.at(id); }
    const Space& space(const core::Id& id) { return *core->holders.at(id).space; }
    bool open(const core::Id& id) const { return core->holders.contains(id) && core->holders.at(id).space; }
    std::optional<Bytes> file(const core::Id& space_id, const char* name) const {
        return fs->content(core::Holder::dir(paths, space_id) / name);
    }
    // Loads the core from the file model again, as after a restart.
    void reload() {
        core.reset();
        auto loaded = core::Core::load(paths, keys, *fs);
        if (!loaded) {
            ADD_FAILURE() << loaded.error().message();
            std::abort();
        }
        core.emplace(std::move(*loaded));
    }
};

class Handing : public CorePeople {
  protected:
    Handing() : group(climbers()) {}

    // The group, owned by me, with bob and carol as members.
    Written climbers() {
        auto ops_ = group::genesis_ops(me.id(), "Climbers");
        ops_.push_back(SpaceOp::add_member(bob.id(), 1));
        ops_.push_back(SpaceOp::add_member(carol.id(), 1));
        Written w = shared(me, 4, {&me, &bob, &carol}, std::move(ops_));
        know(w, {&me, &bob, &carol});
        return w;
    }

    // A data directory for `who` (on `device`, its first by default) with the
    // logs of the others and the spaces, loaded.
    DataDevice device_of(const Person& who, std::initializer_list<const Written*> spaces,
                         const DeviceKeys* device = nullptr) {
        DataDevice d;
        d.paths.data_dir = "/data";
        d.keys = std::make_shared<const velkarond::keys::Keys>(keys_of(device ? *device : who.device));
        MemFs& fs = *d.fs;
        fs.mkdirs("/data");
        fs.put("/data/format", text_bytes("2\n"));
        fs.put("/data/identity.log", framed(who.entries()));
        fs.mkdirs(d.paths.others());
        for (const Person* p : {&me, &bob, &carol}) {
            if (p != &who) fs.put(d.paths.others() / hex(p->id()), framed(p->entries()));
        }
        for (const Written* w : spaces) {
            std::vector<Bytes> records;
            for (const auto& e : w->entries) records.push_back(e.encode());
            const auto dir = d.paths.spaces() / hex(w->id());
            fs.mkdirs(dir);
            fs.put(dir / "entries.log", framed(records));
        }
        d.reload();
        return d;
    }

    // Every stored record of a held space, the kept foreign entries included.
    static std::vector<Bytes> records_of(DataDevice& d, const core::Id& space_id) {
        std::vector<Bytes> out;
        const core::Holder& h = d.holder(space_id);
        for (const core::Id& record : h.ids.ids(0, h.ids.size())) {
            if (auto bytes = h.get(record)) out.push_back(std::move(*bytes));
        }
        return out;
    }

    static SpaceOp note(std::string_view name, std::uint8_t fill = 1) {
        return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, name,
                               velkaron_encoding::value::Record().with(1, Bytes(8, fill)));
    }

    // A device like `like` on the given file model, loaded.
    static DataDevice from(const DataDevice& like, MemFs image) {
        DataDevice d;
        d.paths = like.paths;
        d.keys = like.keys;
        *d.fs = std::move(image);
        d.reload();
        return d;
    }

    // Runs the action on a copy of the device's directory, crashing after k
    // operations, for every k until it runs whole; then loads what the crash
    // left and hands it to `after`.
    void crash_everywhere(const DataDevice& base, const std::function<void(DataDevice&)>& act,
                          const std::function<void(DataDevice&)>& after) {
        for (std::uint64_t k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << "crash after " << k << " operations");
            ASSERT_LT(k, 3000u);
            DataDevice d = from(base, base.fs->image());
            d.fs->crash_after(k);
            act(d);
            const bool whole = !d.fs->crashed();
            DataDevice again = from(base, d.fs->image());
            after(again);
            if (HasFatalFailure() || whole) break;
        }
    }

    core::Roles both() const { return {{bob.id(), 1}, {carol.id(), 1}}; }

    Written group;
};

}  // namespace

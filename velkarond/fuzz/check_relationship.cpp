// Arbitrary bytes offered to Core::check_relationship as a relationship
// genesis from a contact, as they are and spliced into a real one. A
// refusal must leave the core and its files as they were; only the real
// genesis may be taken in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;

struct RelationshipWorld {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created me = *IdentityLog::create(device);
    DeviceKeys bob_device = DeviceKeys::generate();
    velkaron_identity::log::Created bob = *IdentityLog::create(bob_device);
    Bytes genesis;
    core::Id space_id{};
    MemFs ops;
    std::unique_ptr<core::Core> c;

    RelationshipWorld() {
        velkarond::paths::Paths paths;
        paths.data_dir = "/data";
        ops.mkdirs("/data");
        ops.put("/data/format", Bytes{'2', '\n'});
        ops.put("/data/identity.log", framed(core::log_bytes(me.log)));
        ops.mkdirs(paths.others());
        ops.put(paths.others() / velkaron_encoding::text::hex(bob.log.id()), framed(core::log_bytes(bob.log)));
        const std::array keys{bob.identity_key.public_key(), me.identity_key.public_key()};
        auto made = Space::create_with(velkaron_space::entry::NodeKind::uint(3), bob.log, bob_device.signing, keys,
                                       velkaron_space::relationship::genesis_ops(bob.log.id(), me.log.id()), 1);
        if (!made) std::abort();
        genesis = made->genesis.encode();
        space_id = made->space.id();
        auto k = std::make_shared<velkarond::keys::Keys>(velkarond::keys::Keys{
            std::make_shared<const velkaron_crypto::sign::SigningKey>(device.signing),
            std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(device.hybrid), device});
        auto loaded = core::Core::load(paths, k, ops);
        if (!loaded) std::abort();
        c = std::make_unique<core::Core>(std::move(*loaded));
    }
};

RelationshipWorld& relationship_world() {
    static RelationshipWorld w;
    return w;
}

void offer(RelationshipWorld& w, std::span<const std::uint8_t> bytes) {
    const auto before = w.ops.operations();
    const std::size_t held = w.c->holders.size();
    auto checked = w.c->check_relationship(bytes, w.bob.log.id());
    if (!checked) {
        if (w.c->holders.size() != held || w.ops.operations() != before) std::abort();
        return;
    }
    if (checked->space != w.space_id || checked->held || checked->own || !w.c->holders.contains(w.space_id)) {
        std::abort();
    }
    // Back to the core as it was for the next input.
    w.c->forget_space(w.space_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RelationshipWorld& w = relationship_world();
    const std::span<const std::uint8_t> input(data, size);
    offer(w, input);
    // Spliced into the real genesis at an offset the input's first byte picks.
    if (size > 1) {
        Bytes spliced = w.genesis;
        std::size_t at = data[0] * spliced.size() / 256;
        for (std::size_t i = 1; i < size && at < spliced.size(); ++i, ++at) spliced[at] = data[i];
        offer(w, spliced);
    }
    return 0;
}

/*
 * Builds three short fingerprints of the held files space: a digest of its sorted heads, its epoch
 * and a digest of its encoded state. The space is looked up afresh under the core for each of the
 * three, so the reply can mix moments if entries arrive in between, and any of the lookups can end
 * in the refusal.
 */
#include "velkarond/control/debug_tree.hpp"

#include <algorithm>
#include <vector>

#include "crypto/derive.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control {

namespace table = velkaron_interface::table;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> first_of(std::span<const std::uint8_t> digest) {
    // The digest must hold at least N bytes; nothing here checks its length.
    std::array<std::uint8_t, N> out{};
    std::copy_n(digest.begin(), N, out.begin());
    return out;
}

// The holder of the files space, or a refusal when it is no longer held.
template <class F>
std::expected<void, Failure> with_holder(daemon::Daemon& hub, const Id32& id, F&& f) {
    auto core = hub.core();
    auto held = core->holders.find(id);
    if (held == core->holders.end()) return std::unexpected(Failure(std::string(files_not_here)));
    // The callback runs while the core is held, so it must be short and must not keep references
    // into the holder.
    f(held->second);
    return {};
}

}  // namespace

std::expected<table::DebugTreeReply, Failure> debug_tree(daemon::Daemon& hub) {
    auto id = require_files(hub);
    if (!id) return std::unexpected(std::move(id.error()));
    table::DebugTreeReply reply;
    reply.mounted = false;
    reply.more = false;
    auto heads = with_holder(hub, *id, [&](const core::Holder& holder) {
        std::vector<Id32> ids;
        if (holder.space) ids = holder.space->heads();
        // Two devices can hold the same heads in a different order; sorting makes equal sets give
        // equal digests.
        std::sort(ids.begin(), ids.end());
        std::vector<std::span<const std::uint8_t>> parts(ids.begin(), ids.end());
        reply.heads = first_of<16>(velkaron_crypto::derive::hash_parts(parts));
    });
    if (!heads) return std::unexpected(std::move(heads.error()));
    auto epoch = with_holder(hub, *id, [&](const core::Holder& holder) {
        // Without a space or an epoch the field keeps its default, whereas heads is still filled
        // in, with the hash of no parts.
        if (holder.space && holder.space->epoch()) reply.epoch = holder.space->epoch()->epoch;
    });
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto state = with_holder(hub, *id, [&](const core::Holder& holder) {
        if (!holder.space) return;
        const auto encoded = holder.space->state().canonical().encode();
        reply.state = first_of<8>(velkaron_crypto::derive::hash(encoded));
    });
    if (!state) return std::unexpected(std::move(state.error()));
    return reply;
}

}  // namespace velkarond::control

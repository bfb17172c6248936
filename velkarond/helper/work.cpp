// The pieces of work run on an extra instance's hub.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/helper/work.hpp"

#include <set>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::helper {

namespace {

template <class T>
using Result = std::expected<T, Error>;

}  // namespace

asio::awaitable<Result<std::vector<Bytes>>> append_own(std::shared_ptr<Daemon> hub,
                                                      velkaron_identity::entry::IdentityOp op) {
    std::vector<Bytes> rests_on;
    Bytes added;
    {
        // The block bounds the use of core: it ends before identity_changed and push_identity are
        // called on the hub.
        auto core = hub->core();
        if (!core->identity) co_return Result<std::vector<Bytes>>(std::unexpect, Error("the persona has no identity"));
        auto& log = core->identity->log;
        std::vector<velkaron_identity::entry::IdentityOp> ops;
        ops.push_back(std::move(op));
        auto entry = log.append(hub->keys->device.signing, std::move(ops));
        if (!entry) co_return Result<std::vector<Bytes>>(std::unexpect, Error(entry.error().message()));
        // Recording comes before any announcement: if it fails, the function returns here and
        // peers are never sent the entry.
        if (auto recorded = core->identity->record_own(*entry); !recorded) {
            co_return Result<std::vector<Bytes>>(std::unexpect, recorded.error());
        }
        // The ancestor set only answers membership. Walking the log's own entries is what puts the
        // result in log order.
        const auto below = log.dag().ancestors(entry->id());
        for (const auto& e : log.entries()) {
            if (below.contains(e.id())) rests_on.push_back(e.encode());
        }
        // Encoded inside the block because entry ends with it, while the push happens after.
        added = entry->encode();
    }
    hub->identity_changed();
    hub->push_identity({std::move(added)});
    co_return rests_on;
}

asio::awaitable<Result<void>> write_one(std::shared_ptr<Daemon> hub, Key32 space, core::SpaceOp op) {
    std::vector<core::SpaceOp> ops;
    ops.push_back(std::move(op));
    auto written = hub->write_and_push(space, std::move(ops));
    if (!written) co_return Result<void>(std::unexpect, std::move(written.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> leave_all(std::shared_ptr<Daemon> hub) {
    std::optional<Key32> me;
    // A set, so two contacts naming the same relationship lead to one leave write.
    std::set<Key32> relationships;
    {
        auto core = hub->core();
        if (core->identity) {
            me = core->identity->log.id();
            // The ids are copied out so that the writes below run after core has been let go.
            for (const auto& contact : core->contacts()) relationships.insert(contact.relationship);
        }
    }
    if (!me) co_return Result<void>{};
    for (const auto& space : relationships) {
        auto written = hub->write_and_push(space, velkaron_space::relationship::leave_ops(*me));
        // Spaces already left stay left, and those later in the set's order are not tried.
        if (!written) co_return Result<void>(std::unexpect, std::move(written.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> take_copies(std::shared_ptr<Daemon> hub, std::vector<GivenCopy> copies) {
    for (auto& [space, entries] : copies) {
        std::vector<Bytes> lacking;
        {
            auto core = hub->core();
            const auto held = core->holders.find(space);
            // Ids already picked from this copy. With A held and A, B, B given, A is dropped by
            // the holder check, the first B is taken and the second fails to insert, leaving just
            // B.
            std::set<Key32> seen;
            for (auto& bytes : entries) {
                // An entry's id is the hash of its encoded bytes, so it can be compared with the
                // held ids without decoding.
                const Key32 id = velkaron_crypto::derive::hash(bytes);
                // A space with no holder yet counts as holding nothing, so each distinct entry
                // given for it is lacking.
                const bool has = held != core->holders.end() && held->second.ids.contains(id);
                if (!has && seen.insert(id).second) lacking.push_back(std::move(bytes));
            }
            // Nothing new for this space: go on to the next one without an ingest or a bump.
            if (lacking.empty()) continue;
            logger("velkarond::helper")
                .debug("the persona holds {} more of {}", lacking.size(),
                       velkaron_encoding::text::hex(std::span(space.data(), 4)));
            auto taken = core->ingest_space(space, lacking);
            // A failure ends the whole call; spaces handled earlier keep what they took in.
            if (!taken) co_return Result<void>(std::unexpect, std::move(taken.error()));
        }
        // Runs after the block, once core is released, and once for each space that took something
        // in.
        hub->bump();
    }
    co_return Result<void>{};
}

}  // namespace velkarond::helper

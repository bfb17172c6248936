// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/retire.hpp"

#include <optional>
#include <vector>

#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/one_task.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace retire_steps {

// The retiring tasks, one per persona, person and helper's space.
OneTask RETIRING;

}  // namespace retire_steps

// The nevers come from this hub's account, while the helpers are read from the hub of each
// persona's own instance. A persona with no instance at the moment is passed over until a later
// call.
void retire_moot(daemon::Daemon& hub) {
    const auto never = nevers(hub);
    for (const auto& g : guarded(hub)) {
        const auto instance = service(hub, g.persona.second);
        if (!instance) continue;
        std::optional<Key32> in_effect;
        for (const auto& w : wanted(hub, g)) {
            if (w.in_effect) {
                in_effect = w.recovery.entry;
                break;
            }
        }
        for (const auto& [h, carried] : helpers_with_recover(*instance->hub, g.person)) {
            if (!carried) continue;
            // With recovery A in effect, a helper who carried B is retired and one who carried A
            // stays. With none in effect, only a carried recovery among the nevers is moot.
            if (!never.contains(*carried) && !(in_effect && *carried != *in_effect)) continue;
            auto p = instance->hub;
            ContactRecord helper = h;
            // The task may run after this loop has moved on, so it owns a share of the persona's
            // hub and its own copy of the contact.
            retire_steps::RETIRING.spawn(p, g.person, h.relationship, [p, helper]() -> asio::awaitable<void> {
                retire(*p, helper);
                co_return;
            });
        }
    }
}

void retire(daemon::Daemon& hub, const ContactRecord& helper) {
    std::optional<Key32> account_id;
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        if (const core::Holder* holder = own_account(*core)) account_id = holder->id;
        if (!account_id) return;
        using velkaron_encoding::value::Value;
        // Field 8 goes to 1 and field 7 to 0 on the contact's node, which together make the helper
        // refused and no longer trusted. The write itself happens after the block has let go of
        // the core.
        ops.push_back(core::SpaceOp::set(helper.node, 8, Value(std::uint64_t(1))));
        ops.push_back(core::SpaceOp::set(helper.node, 7, Value(std::uint64_t(0))));
    }
    if (auto written = hub.write_and_push(*account_id, std::move(ops)); !written) {
        log().warn("cannot retire a recovery relationship: {}", written.error().message());
        return;
    }
    log().info("retired a recovery relationship");
}

}  // namespace velkarond::guardians

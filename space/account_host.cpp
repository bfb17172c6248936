// Own host and restore point: the device's own-host fields and its restore-point setting
// brought in line with what the hosting service wants them to say.

#include <algorithm>

#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

// Compares the wanted values with the state and writes only differences. When no device node has
// the key, the device part is skipped but the restore-point setting is still handled.
Ops own_host_ops(const State& state, const Id32& device_key, bool own_host, bool second_flag,
                 std::span<const Record> endpoints, bool restore_point) {
    Ops out;
    const std::vector<DeviceRecord> all = devices(state);
    auto device = std::ranges::find(all, device_key, &DeviceRecord::key);
    if (device != all.end()) {
        if (device->own_host != own_host) out.push_back(set_field(device->node, 4, own_host));
        if (device->own_host_second != second_flag)
            out.push_back(set_field(device->node, 5, second_flag));
        // The comparison is by position, so the same endpoints in another order are written again.
        if (!std::ranges::equal(device->endpoints, endpoints)) {
            // No endpoints means clearing the field, not storing an empty list.
            if (endpoints.empty())
                out.push_back(SpaceOp::set(device->node, 6, std::nullopt));
            else
                out.push_back(SpaceOp::set(device->node, 6, Value::list(endpoints)));
        }
    }
    const std::string key = restore_point_setting(device_key);
    // Gathers all settings with this key, as devices apart may each have made one; turning the
    // restore point off has to delete every one of them.
    std::vector<NodeId> existing;
    for (const Node* n : detail::live_children(state, state::ROOT, kind::SETTING))
        if (const std::string* t = detail::text_of(last_set(n->values(1))); t && *t == key)
            existing.push_back(n->id);
    if (restore_point && existing.empty()) out.push_back(create_setting(key));
    if (!restore_point)
        for (const NodeId& n : existing) out.push_back(SpaceOp::delete_(n));
    return out;
}

}  // namespace velkaron_space::account

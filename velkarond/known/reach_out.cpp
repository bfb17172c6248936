/*
 * Sorts the described devices by how much a dial is worth and returns the keys of at most the
 * first dialled_after_wake; an empty list gives an empty result.
 */
#include "velkarond/known/reach_out.hpp"

#include <algorithm>
#include <tuple>

#include "velkarond/known/order.hpp"

namespace velkarond::known {

std::vector<Key32> reach_out(std::vector<Described> devices) {
    std::sort(devices.begin(), devices.end(), [](const Described& a, const Described& b) {
        if (int c = later_first(a.used_at, b.used_at)) return c < 0;
        if (a.endpoint != b.endpoint) return a.endpoint;
        if (int c = later_first(a.confirmed, b.confirmed)) return c < 0;
        // This last tie-break keeps the choice from depending on the input's order.
        return a.device < b.device;
    });
    std::vector<Key32> out;
    for (const auto& d : devices) {
        if (out.size() == dialled_after_wake) break;
        out.push_back(d.device);
    }
    return out;
}

}  // namespace velkarond::known

/*
 * Turns a space id argument into the holder kept under that id, returned together with the core
 * lock. The holder pointer points into the core's map, so it may be used only while the Opened
 * that carries the lock is alive.
 */
#pragma once
// Opening a held space for a view: the core lock taken, the holder found.

#include "identity/model.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/inspect/views.hpp"

namespace velkarond::inspect {

inline constexpr std::string_view NOT_HELD = "no such space is held here";
inline constexpr std::string_view NOT_OPENED = "this space cannot be opened here";

struct Opened {
    daemon::Locked<Core> core;
    const Holder* holder;
};

inline Shown<Opened> open_space(Hub& hub, const std::optional<Reference>& given) {
    auto id = id_of(given, "space", 32);
    if (!id) return std::unexpected(std::move(id.error()));
    Id space_id{};
    std::copy(id->begin(), id->end(), space_id.begin());
    auto core = hub.core();
    auto found = core->holders.find(space_id);
    if (found == core->holders.end()) return std::unexpected(std::string(NOT_HELD));
    const Holder* holder = &found->second;
    return Opened{std::move(core), holder};
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& bytes) {
    // Longer input is cut to N bytes and shorter input is padded with zeros: with N = 4, three
    // bytes give those three and a 0.
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), N), out.begin());
    return out;
}

}  // namespace velkarond::inspect

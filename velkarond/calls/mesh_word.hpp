#pragma once
// Mesh words, the small datagrams on a call's routing label that steer who
// forwards whose voice: stop, resume and haves.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::mesh {

struct Have {
    Id id{};
    std::uint32_t latest = 0;
    bool operator==(const Have&) const = default;
};

struct Word {
    enum class Kind : std::uint8_t { Stop = 1, Resume = 2, Haves = 3 };
    static constexpr std::size_t most_haves = 64;

    Kind kind = Kind::Haves;
    Id id{};                  // stop and resume
    std::vector<Have> haves;  // haves

    static Word stop(const Id& id) { return {Kind::Stop, id, {}}; }
    static Word resume(const Id& id) { return {Kind::Resume, id, {}}; }
    static Word have(std::vector<Have> entries) { return {Kind::Haves, {}, std::move(entries)}; }

    // Entries past the 64th are left out.
    Bytes encode() const;
    static std::optional<Word> decode(ByteView bytes);
    std::vector<Id> voices() const;
    // The word as far as it names participants of the call's id map.
    std::optional<Word> only(const std::map<Id, DeviceKey>& ids) const;

    bool operator==(const Word&) const = default;
};

}  // namespace velkarond::mesh

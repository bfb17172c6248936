#pragma once
// Mesh frames: a sender's participant id, its frame counter, an Ed25519
// signature over the call, the sender, the counter and the payload under a
// context naming the kind of frame, then the payload.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/sign.hpp"
#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::mesh {

inline constexpr std::string_view frame_context = "velkaron call frame v1";
inline constexpr std::string_view picture_context = "velkaron call picture v1";
inline constexpr std::string_view camera_context = "velkaron call camera v1";
inline constexpr std::string_view viewport_context = "velkaron call viewport v1";

inline constexpr std::size_t head_size = 76;
// A link datagram carries at most 1140 bytes.
inline constexpr std::size_t largest_frame = 1140;
inline constexpr std::size_t largest_payload = largest_frame - head_size;

// The first counter of a run: Unix milliseconds / 20, low 32 bits; 0 before 1970.
std::uint32_t first_number();

Id voice_of(const DeviceKey& signing_key);

Bytes signed_in(std::string_view context, const CallId& call, const Id& id,
                std::uint32_t counter, ByteView payload);

// The frame bytes, signed by this device's key under `context`.
Bytes frame_of(std::string_view context, const velkaron_crypto::sign::SigningKey& key,
               const CallId& call, const Id& id, std::uint32_t counter, ByteView payload);
// A voice frame; with an empty payload, a presence frame.
Bytes frame(const velkaron_crypto::sign::SigningKey& key, const CallId& call, const Id& id,
            std::uint32_t counter, ByteView payload);

// A parsed frame; the payload views the datagram it was parsed from.
struct Frame {
    ByteView payload;
    Id id{};
    std::array<std::uint8_t, 64> signature{};
    std::uint32_t counter = 0;

    static std::optional<Frame> parse(ByteView datagram);
};

// Whether the frame's signature holds under `context` for this call and key;
// every failure of the check is false.
bool signed_as(std::string_view context, const Frame& frame, const CallId& call,
               const DeviceKey& signing_key);
bool signed_by(const Frame& frame, const CallId& call, const DeviceKey& signing_key);

}  // namespace velkarond::mesh

/*
 * Builds, parses and checks signed mesh frames. Sending runs from frame through frame_of, which
 * signs the bytes laid out by signed_in; receiving runs from Frame::parse to signed_by or
 * signed_as, which lay out the same bytes again from the parsed fields. Both sides depend on
 * signed_in, so a change to its field order makes peers reject each other's frames.
 */
#include "velkarond/calls/mesh_frame.hpp"

#include <algorithm>
#include <chrono>

#include "crypto/derive.hpp"

namespace velkarond::mesh {

namespace mesh_frame {

void put_counter(std::uint8_t* out, std::uint32_t counter) noexcept {
    out[0] = static_cast<std::uint8_t>(counter >> 24);
    out[1] = static_cast<std::uint8_t>(counter >> 16);
    out[2] = static_cast<std::uint8_t>(counter >> 8);
    out[3] = static_cast<std::uint8_t>(counter);
}

}  // namespace mesh_frame

// Counts in 20 ms steps, so a sender that restarts later begins at a higher counter and its peers'
// replay windows take its frames as new; 1,000,000 ms gives 50,000. This holds while a run
// averages no more than 50 frames a second and the clock isn't set back.
std::uint32_t first_number() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    if (ms < 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) / 20);
}

Id voice_of(const DeviceKey& signing_key) {
    const auto digest = velkaron_crypto::derive::hash(signing_key);
    Id id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

// Covering the context and the call keeps a signature made for one kind of frame or one call from
// verifying for another.
Bytes signed_in(std::string_view context, const CallId& call, const Id& id,
                std::uint32_t counter, ByteView payload) {
    Bytes out(context.size() + call.size() + id.size() + 4 + payload.size());
    auto* p = out.data();
    p = std::copy(context.begin(), context.end(), p);
    p = std::copy(call.begin(), call.end(), p);
    p = std::copy(id.begin(), id.end(), p);
    mesh_frame::put_counter(p, counter);
    std::copy(payload.begin(), payload.end(), p + 4);
    return out;
}

Bytes frame_of(std::string_view context, const velkaron_crypto::sign::SigningKey& key,
               const CallId& call, const Id& id, std::uint32_t counter, ByteView payload) {
    const auto signature = key.sign(signed_in(context, call, id, counter, payload));
    Bytes out(head_size + payload.size());
    auto* p = std::copy(id.begin(), id.end(), out.data());
    mesh_frame::put_counter(p, counter);
    // put_counter doesn't move p, so the signature starts 4 bytes on, at offset 12.
    p = std::copy(signature.begin(), signature.end(), p + 4);
    std::copy(payload.begin(), payload.end(), p);
    return out;
}

Bytes frame(const velkaron_crypto::sign::SigningKey& key, const CallId& call, const Id& id,
            std::uint32_t counter, ByteView payload) {
    return frame_of(frame_context, key, call, id, counter, payload);
}

std::optional<Frame> Frame::parse(ByteView datagram) {
    // Exactly 76 bytes passes and leaves an empty payload, which is a presence frame.
    if (datagram.size() < head_size) return std::nullopt;
    Frame f;
    std::copy_n(datagram.begin(), 8, f.id.begin());
    f.counter = (std::uint32_t{datagram[8]} << 24) | (std::uint32_t{datagram[9]} << 16) |
                (std::uint32_t{datagram[10]} << 8) | std::uint32_t{datagram[11]};
    std::copy_n(datagram.begin() + 12, 64, f.signature.begin());
    // No copy is made, so the datagram must outlive the frame.
    f.payload = datagram.subspan(head_size);
    return f;
}

bool signed_as(std::string_view context, const Frame& frame, const CallId& call,
               const DeviceKey& signing_key) {
    const auto message = signed_in(context, call, frame.id, frame.counter, frame.payload);
    return velkaron_crypto::sign::verify(signing_key, message, frame.signature).has_value();
}

bool signed_by(const Frame& frame, const CallId& call, const DeviceKey& signing_key) {
    return signed_as(frame_context, frame, call, signing_key);
}

}  // namespace velkarond::mesh

// Mesh frames from any datagram: parsing never reads past the bytes, and a
// signature check of whatever was parsed never fails badly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/mesh_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkarond::mesh;
    if (size < 1) return 0;
    const auto frame = Frame::parse({data + 1, size - 1});
    if (!frame) {
        if (size - 1 >= head_size) std::abort();
        return 0;
    }
    if (frame->payload.size() + head_size != size - 1) std::abort();
    static const auto key = velkaron_crypto::sign::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    CallId call{};
    call[0] = data[0];
    const std::string_view contexts[] = {frame_context, picture_context, camera_context, viewport_context};
    if (signed_as(contexts[data[0] % 4], *frame, call, key.public_key())) {
        // Only a frame this key made holds; the fuzzer cannot forge one.
        const auto made = frame_of(contexts[data[0] % 4], key, call, frame->id, frame->counter, frame->payload);
        if (!std::equal(made.begin(), made.end(), data + 1, data + size)) std::abort();
    }
    // The frame's own bytes as key: never an error, whatever they hold.
    DeviceKey other{};
    std::copy_n(frame->signature.begin(), other.size(), other.begin());
    (void)signed_by(*frame, call, other);
    return 0;
}

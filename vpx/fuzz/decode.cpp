// Decoding arbitrary bytes: no crash, and every picture that decodes converts
// into exactly width * height * 4 bytes and refuses one byte less.
//
// The input is a run of frames, each a 16-bit little-endian length and that
// many bytes (the last may be short), so that inter frames are decoded on top
// of the frames before them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vpx/velkaron_vpx.h"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "decoder disagreement: %s\n", what);
    std::abort();
}

// A key frame declaring more than 1920 x 1080 pixels would have libvpx hold
// frames beyond the fuzzing memory limit.
bool too_large(const std::uint8_t* frame, std::size_t size) {
    if (size < 10 || (frame[0] & 1) != 0) return false;
    const std::uint32_t w = (frame[6] | frame[7] << 8) & 0x3fff;
    const std::uint32_t h = (frame[8] | frame[9] << 8) & 0x3fff;
    return w * h > 1920u * 1080u;
}

struct Frame {
    const std::uint8_t* data;
    std::size_t size;
};

std::vector<Frame> split(const std::uint8_t* data, std::size_t size) {
    std::vector<Frame> frames;
    while (size >= 2) {
        std::size_t length = data[0] | std::size_t{data[1]} << 8;
        data += 2;
        size -= 2;
        if (length > size) length = size;
        frames.push_back({data, length});
        data += length;
        size -= length;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frames = split(data, size);
    for (const auto& f : frames)
        if (too_large(f.data, f.size)) return -1;

    cv_decoder* decoder = cv_dec_new();
    require(decoder != nullptr, "no decoder");
    std::vector<std::uint8_t> picture;
    for (const auto& f : frames) {
        std::int32_t width = -1, height = -1;
        const std::int32_t result =
            cv_dec_decode(decoder, f.data, static_cast<std::int32_t>(f.size), &width, &height);
        require(result >= -1 && result <= 1, "decode result out of range");
        if (result != 1) {
            require(cv_dec_picture(decoder, picture.data(), 0) == -1, "picture without a decode");
            continue;
        }
        require(width > 0 && height > 0, "picture without a size");
        const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
        picture.assign(bytes, 0);
        const auto capacity = static_cast<std::int32_t>(bytes);
        require(cv_dec_picture(decoder, picture.data(), capacity - 1) == -1, "short buffer taken");
        require(cv_dec_picture(decoder, picture.data(), capacity) == 0, "picture refused");
        for (std::size_t i = 3; i < bytes; i += 4) require(picture[i] == 255, "alpha not 255");
    }
    cv_dec_free(decoder);
    return 0;
}

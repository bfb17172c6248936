// The decoder exports: libvpx's VP8 decoder, and its last picture converted
// to BGRA on request.

#include <cstdint>
#include <cstdlib>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "vpx/bgra.hpp"
#include "vpx/velkaron_vpx.h"

// Puts a small C interface over libvpx, with one heap-allocated cv_decoder as the state the calls
// share. A decode converts nothing: it only notes which libvpx picture is newest, and
// cv_dec_picture later reads the pixels straight from libvpx's memory. A picture must therefore be
// fetched before the next decode on the same decoder. Nothing here locks, so calls on one decoder
// must not overlap.
struct cv_decoder {
    vpx_codec_ctx_t codec;
    // Owned by libvpx; valid until the next decode or the decoder's end.
    vpx_image_t* picture;
};

extern "C" {

VELKARON_VPX_EXPORT cv_decoder* cv_dec_new(void) noexcept {
    // The zeroed memory makes picture null, so asking for a picture before the first decode gives
    // -1.
    auto* decoder = static_cast<cv_decoder*>(std::calloc(1, sizeof(cv_decoder)));
    if (decoder == nullptr) return nullptr;
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 2;
    if (vpx_codec_dec_init(&decoder->codec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        std::free(decoder);
        return nullptr;
    }
    return decoder;
}

VELKARON_VPX_EXPORT std::int32_t cv_dec_decode(cv_decoder* decoder, const std::uint8_t* data,
                                               std::int32_t length, std::int32_t* width,
                                               std::int32_t* height) noexcept {
    // Cleared before the checks, so a refused or failed decode also gives up the earlier picture.
    decoder->picture = nullptr;
    // libvpx takes an unsigned size: a negative length would become a read
    // far past the caller's buffer.
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    if (vpx_codec_decode(&decoder->codec, data, static_cast<unsigned>(length), nullptr, 0) !=
        VPX_CODEC_OK)
        return -1;
    vpx_image_t* last = nullptr;
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* picture = vpx_codec_get_frame(&decoder->codec, &iter)) last = picture;
    // Data that decodes but yields no I420 picture gives 0 and leaves width and height unset.
    if (last == nullptr || last->fmt != VPX_IMG_FMT_I420) return 0;
    decoder->picture = last;
    *width = static_cast<std::int32_t>(last->d_w);
    *height = static_cast<std::int32_t>(last->d_h);
    return 1;
}

VELKARON_VPX_EXPORT std::int32_t cv_dec_picture(cv_decoder* decoder, std::uint8_t* out,
                                                std::int32_t capacity) noexcept {
    const vpx_image_t* picture = decoder->picture;
    if (picture == nullptr) return -1;
    // 160 x 120 needs 76800 bytes, so 76799 is refused, as is a negative capacity.
    if (std::int64_t{picture->d_w} * picture->d_h * 4 > capacity) return -1;
    namespace bgra = velkaron_vpx::bgra;
    const bgra::Planes planes{picture->planes[VPX_PLANE_Y],
                              picture->planes[VPX_PLANE_U],
                              picture->planes[VPX_PLANE_V],
                              picture->stride[VPX_PLANE_Y],
                              picture->stride[VPX_PLANE_U],
                              picture->stride[VPX_PLANE_V],
                              static_cast<std::int32_t>(picture->d_w),
                              static_cast<std::int32_t>(picture->d_h)};
    bgra::convert(planes, out, bgra::best());
    return 0;
}

VELKARON_VPX_EXPORT void cv_dec_free(cv_decoder* decoder) noexcept {
    if (decoder == nullptr) return;
    // The codec context lies inside the struct, so it must be destroyed before the memory goes.
    vpx_codec_destroy(&decoder->codec);
    std::free(decoder);
}

}  // extern "C"

// The encoder exports: libvpx's VP8 encoder set for live calls (real time,
// constant bit rate, no look-ahead, error-resilient), fed the caller's I420
// picture in place.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "vpx/velkaron_vpx.h"

struct cv_encoder {
    vpx_codec_ctx_t codec;
    vpx_image_t picture;
    std::int32_t width;
    std::int32_t height;
};

namespace {

// libvpx's size, bit rate and distance fields are unsigned: a negative value
// would wrap to a huge one, which libvpx would try to allocate for before it
// refuses it, rather than be refused at once.
bool representable(std::int32_t width, std::int32_t height, std::int32_t frame_rate,
                   std::int32_t bitrate_kbps, std::int32_t key_frame_distance) {
    return width >= 0 && height >= 0 && frame_rate >= 0 && bitrate_kbps >= 0 &&
           key_frame_distance >= 0;
}

// Points the descriptor at the caller's picture. libvpx 1.12 lays odd sizes
// out with the unrounded width as the stride and half of it, rounded down,
// for the chroma rows, one sample short; the planes are set here to the
// rounded-up layout the interface promises, which is what it gives for even
// sizes anyway.
void wrap(vpx_image_t& picture, std::int32_t width, std::int32_t height, const std::uint8_t* i420) {
    const auto even_w = static_cast<unsigned>(width + 1) & ~1u;
    const auto even_h = static_cast<unsigned>(height + 1) & ~1u;
    // libvpx only reads the picture; its descriptor has no const form.
    auto* data = const_cast<std::uint8_t*>(i420);
    vpx_img_wrap(&picture, VPX_IMG_FMT_I420, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), 1, data);
    const std::size_t luma = std::size_t{even_w} * even_h;
    const std::size_t chroma = luma / 4;
    picture.w = even_w;
    picture.h = even_h;
    picture.stride[VPX_PLANE_Y] = static_cast<int>(even_w);
    picture.stride[VPX_PLANE_U] = static_cast<int>(even_w / 2);
    picture.stride[VPX_PLANE_V] = static_cast<int>(even_w / 2);
    picture.planes[VPX_PLANE_Y] = data;
    picture.planes[VPX_PLANE_U] = data + luma;
    picture.planes[VPX_PLANE_V] = data + luma + chroma;
}

}  // namespace

extern "C" {

VELKARON_VPX_EXPORT cv_encoder* cv_enc_new(std::int32_t width, std::int32_t height,
                                           std::int32_t frame_rate, std::int32_t bitrate_kbps,
                                           std::int32_t key_frame_distance) noexcept {
    if (!representable(width, height, frame_rate, bitrate_kbps, key_frame_distance))
        return nullptr;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
    cfg.g_threads = 2;
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    cfg.g_timebase = {1, frame_rate};
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(bitrate_kbps);
    cfg.rc_min_quantizer = 4;
    cfg.rc_max_quantizer = 56;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = static_cast<unsigned>(key_frame_distance);

    auto* encoder = static_cast<cv_encoder*>(std::calloc(1, sizeof(cv_encoder)));
    if (encoder == nullptr) return nullptr;
    if (vpx_codec_enc_init(&encoder->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
        std::free(encoder);
        return nullptr;
    }
    vpx_codec_control(&encoder->codec, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&encoder->codec, VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(&encoder->codec, VP8E_SET_NOISE_SENSITIVITY, 0u);
    encoder->width = width;
    encoder->height = height;
    return encoder;
}

VELKARON_VPX_EXPORT std::int32_t cv_enc_encode(cv_encoder* encoder, const std::uint8_t* i420,
                                               std::int64_t pts, std::int32_t force_key,
                                               std::uint8_t* out, std::int32_t capacity,
                                               std::int32_t* key_frame) noexcept {
    wrap(encoder->picture, encoder->width, encoder->height, i420);
    const vpx_enc_frame_flags_t flags = force_key != 0 ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&encoder->codec, &encoder->picture, pts, 1, flags, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
        return -1;

    *key_frame = 0;
    std::int32_t written = 0;
    bool have_frame = false;
    vpx_codec_iter_t iter = nullptr;
    // Every packet is taken so that none is left for the next call; only the
    // first frame packet counts.
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder->codec, &iter)) {
        if (have_frame || packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        have_frame = true;
        const std::size_t size = packet->data.frame.sz;
        if (size > static_cast<std::size_t>(capacity < 0 ? 0 : capacity))
            return -static_cast<std::int32_t>(size + 2);
        if (size != 0) std::memcpy(out, packet->data.frame.buf, size);
        *key_frame = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0 ? 1 : 0;
        written = static_cast<std::int32_t>(size);
    }
    return written;
}

VELKARON_VPX_EXPORT void cv_enc_free(cv_encoder* encoder) noexcept {
    if (encoder == nullptr) return;
    vpx_codec_destroy(&encoder->codec);
    std::free(encoder);
}

}  // extern "C"

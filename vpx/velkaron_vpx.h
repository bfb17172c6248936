/* velkaron_vpx: a VP8 encoder of I420 pictures and a VP8 decoder to BGRA
 * pictures for live calls, as eight plain C functions. Interface version 1.
 *
 * Integers are signed 32-bit unless said otherwise. A handle must not be used
 * from two threads at a time; different handles are independent. */
#ifndef VELKARON_VPX_H
#define VELKARON_VPX_H

#include <stdint.h>

#ifdef __cplusplus
#define VELKARON_VPX_NOEXCEPT noexcept
extern "C" {
#else
#define VELKARON_VPX_NOEXCEPT
#endif

#define VELKARON_VPX_EXPORT __attribute__((visibility("default")))

typedef struct cv_encoder cv_encoder;
typedef struct cv_decoder cv_decoder;

/* The version of this interface: 1. */
VELKARON_VPX_EXPORT int32_t cv_version(void) VELKARON_VPX_NOEXCEPT;

/* A real-time constant-bit-rate encoder, or null when libvpx refuses the
 * settings or memory is short. The time base is 1 / frame_rate; the bit rate
 * is in kbit/s; a key frame comes at least every key_frame_distance frames. */
VELKARON_VPX_EXPORT cv_encoder* cv_enc_new(int32_t width, int32_t height, int32_t frame_rate,
                                           int32_t bitrate_kbps,
                                           int32_t key_frame_distance) VELKARON_VPX_NOEXCEPT;

/* Encodes one I420 picture: the Y plane, then U, then V, with rows and row
 * counts of odd sizes rounded up to even (for even sizes exactly
 * width * height * 3 / 2 bytes). pts is in frame-rate ticks; a non-zero
 * force_key asks for a key frame. Gives the bytes written to out (> 0), with
 * *key_frame 1 for a key frame; 0 when no frame came out; -1 when encoding
 * failed; -(n + 2) when the frame of n bytes does not fit capacity: that
 * frame is lost, and a result r below -1 asks for -r - 2 bytes. */
VELKARON_VPX_EXPORT int32_t cv_enc_encode(cv_encoder* encoder, const uint8_t* i420, int64_t pts,
                                          int32_t force_key, uint8_t* out, int32_t capacity,
                                          int32_t* key_frame) VELKARON_VPX_NOEXCEPT;

/* Frees the encoder; null is ignored. */
VELKARON_VPX_EXPORT void cv_enc_free(cv_encoder* encoder) VELKARON_VPX_NOEXCEPT;

/* A decoder, or null when memory is short or libvpx cannot start one. */
VELKARON_VPX_EXPORT cv_decoder* cv_dec_new(void) VELKARON_VPX_NOEXCEPT;

/* Decodes one compressed frame of length bytes. Gives 1 when a picture is
 * ready (its size written to *width and *height), 0 when no usable picture
 * came out, -1 when decoding failed or length is negative, or data is null
 * with a positive length. Any earlier picture is forgotten first. */
VELKARON_VPX_EXPORT int32_t cv_dec_decode(cv_decoder* decoder, const uint8_t* data, int32_t length,
                                          int32_t* width, int32_t* height) VELKARON_VPX_NOEXCEPT;

/* Writes the last decoded picture as BGRA (alpha 255), rows of width * 4
 * bytes, top row first. Gives 0, or -1 when there is no picture or capacity is
 * below width * height * 4 (then nothing is written). */
VELKARON_VPX_EXPORT int32_t cv_dec_picture(cv_decoder* decoder, uint8_t* out,
                                           int32_t capacity) VELKARON_VPX_NOEXCEPT;

/* Frees the decoder and its picture; null is ignored. */
VELKARON_VPX_EXPORT void cv_dec_free(cv_decoder* decoder) VELKARON_VPX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif

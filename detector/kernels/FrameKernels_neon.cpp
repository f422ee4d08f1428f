// The camera frame's kernels on Advanced SIMD (every aarch64 processor).
#include <arm_neon.h>
#include <stddef.h>
#include "detector/kernels/FrameKernels.hpp"

#if !defined(__aarch64__)
#error "FrameKernels_neon.cpp is built for aarch64 only"
#endif

namespace quil {

namespace {
// One 8 x 8 block of luma at (x0, y0), transposed in registers and stored turned.
inline void turnBlock8(const uint8_t* src, uint8_t* dst, int w, int h, int rotation, int x0, int y0) {
    uint8x8_t r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = vld1_u8(src + (size_t)(y0 + i) * w + x0);
    }
    const uint8x8x2_t t0 = vtrn_u8(r[0], r[1]), t1 = vtrn_u8(r[2], r[3]);
    const uint8x8x2_t t2 = vtrn_u8(r[4], r[5]), t3 = vtrn_u8(r[6], r[7]);
    const uint16x4x2_t u0 = vtrn_u16(vreinterpret_u16_u8(t0.val[0]), vreinterpret_u16_u8(t1.val[0]));
    const uint16x4x2_t u1 = vtrn_u16(vreinterpret_u16_u8(t0.val[1]), vreinterpret_u16_u8(t1.val[1]));
    const uint16x4x2_t u2 = vtrn_u16(vreinterpret_u16_u8(t2.val[0]), vreinterpret_u16_u8(t3.val[0]));
    const uint16x4x2_t u3 = vtrn_u16(vreinterpret_u16_u8(t2.val[1]), vreinterpret_u16_u8(t3.val[1]));
    const uint32x2x2_t v0 = vtrn_u32(vreinterpret_u32_u16(u0.val[0]), vreinterpret_u32_u16(u2.val[0]));
    const uint32x2x2_t v1 = vtrn_u32(vreinterpret_u32_u16(u1.val[0]), vreinterpret_u32_u16(u3.val[0]));
    const uint32x2x2_t v2 = vtrn_u32(vreinterpret_u32_u16(u0.val[1]), vreinterpret_u32_u16(u2.val[1]));
    const uint32x2x2_t v3 = vtrn_u32(vreinterpret_u32_u16(u1.val[1]), vreinterpret_u32_u16(u3.val[1]));
    // c[j][i] = source (x0 + j, y0 + i).
    const uint8x8_t c[8] = {vreinterpret_u8_u32(v0.val[0]), vreinterpret_u8_u32(v1.val[0]),
                            vreinterpret_u8_u32(v2.val[0]), vreinterpret_u8_u32(v3.val[0]),
                            vreinterpret_u8_u32(v0.val[1]), vreinterpret_u8_u32(v1.val[1]),
                            vreinterpret_u8_u32(v2.val[1]), vreinterpret_u8_u32(v3.val[1])};
    for (int j = 0; j < 8; ++j) {
        if (rotation == 90) {
            vst1_u8(dst + (size_t)(x0 + j) * h + (h - 8 - y0), vrev64_u8(c[j]));
        } else {
            vst1_u8(dst + (size_t)(w - 1 - x0 - j) * h + y0, c[j]);
        }
    }
}
} // namespace

int nv21RowNeon(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out) {
    int i = 0;
    const int16x8_t bias = vdupq_n_s16(128);
    for (; i + 16 <= width; i += 16) {
        const uint8x16_t y = vld1q_u8(luma + i);
        // 8 pairs: first bytes in val[0], second bytes in val[1].
        const uint8x8x2_t pairs = vld2_u8(chroma + i);
        const int16x8_t c0 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[0])), bias);
        const int16x8_t c1 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[1])), bias);
        // Products need 32 bits (443 x 128 > 32767); the shifted terms fit 16.
        const int16x8_t t0 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c0), 443), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c0), 443), 8));
        const int32x4_t s1lo = vmlal_n_s16(vmull_n_s16(vget_low_s16(c0), 86), vget_low_s16(c1), 179);
        const int32x4_t s1hi = vmlal_n_s16(vmull_n_s16(vget_high_s16(c0), 86), vget_high_s16(c1), 179);
        const int16x8_t t1 = vcombine_s16(vshrn_n_s32(s1lo, 8), vshrn_n_s32(s1hi, 8));
        const int16x8_t t2 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c1), 351), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c1), 351), 8));
        // Each pair serves two neighbouring pixels.
        const int16x8_t ylo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(y)));
        const int16x8_t yhi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(y)));
        uint8x16x3_t rgb;
        rgb.val[0] = vcombine_u8(vqmovun_s16(vaddq_s16(ylo, vzip1q_s16(t0, t0))),
                                 vqmovun_s16(vaddq_s16(yhi, vzip2q_s16(t0, t0))));
        rgb.val[1] = vcombine_u8(vqmovun_s16(vsubq_s16(ylo, vzip1q_s16(t1, t1))),
                                 vqmovun_s16(vsubq_s16(yhi, vzip2q_s16(t1, t1))));
        rgb.val[2] = vcombine_u8(vqmovun_s16(vaddq_s16(ylo, vzip1q_s16(t2, t2))),
                                 vqmovun_s16(vaddq_s16(yhi, vzip2q_s16(t2, t2))));
        vst3q_u8(out + 3 * i, rgb);
    }
    return i;
}

void turnLumaNeon(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    // 32 x 32 tiles keep the rows read and the rows written in cache.
    const int w8 = w / 8 * 8, h8 = h / 8 * 8;
    for (int ty = 0; ty < h8; ty += 32) {
        for (int tx = 0; tx < w8; tx += 32) {
            for (int y = ty; y < ty + 32 && y < h8; y += 8) {
                for (int x = tx; x < tx + 32 && x < w8; x += 8) {
                    turnBlock8(src, dst, w, h, rotation, x, y);
                }
            }
        }
    }
}

} // namespace quil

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
    // Three rounds of vtrn transpose the block: the 8-bit round pairs neighbouring rows, the
    // 16-bit round gathers four rows and the 32-bit round all eight. Nothing here checks bounds,
    // so the block must lie inside the picture: x0 + 8 <= w and y0 + 8 <= h.
    uint8x8_t r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = vld1_u8(src + (size_t)(y0 + i) * w + x0);
    }
    // t0.val[0] alternates the even columns of rows 0 and 1 (r[0][0], r[1][0], r[0][2], r[1][2],
    // ...) and t0.val[1] their odd columns.
    const uint8x8x2_t t0 = vtrn_u8(r[0], r[1]), t1 = vtrn_u8(r[2], r[3]);
    const uint8x8x2_t t2 = vtrn_u8(r[4], r[5]), t3 = vtrn_u8(r[6], r[7]);
    // u0.val[0] now has column 0 of rows 0 to 3, then column 4 of the same rows; u0.val[1] has
    // columns 2 and 6. u1 does the same for the odd columns, and u2 and u3 for rows 4 to 7.
    const uint16x4x2_t u0 = vtrn_u16(vreinterpret_u16_u8(t0.val[0]), vreinterpret_u16_u8(t1.val[0]));
    const uint16x4x2_t u1 = vtrn_u16(vreinterpret_u16_u8(t0.val[1]), vreinterpret_u16_u8(t1.val[1]));
    const uint16x4x2_t u2 = vtrn_u16(vreinterpret_u16_u8(t2.val[0]), vreinterpret_u16_u8(t3.val[0]));
    const uint16x4x2_t u3 = vtrn_u16(vreinterpret_u16_u8(t2.val[1]), vreinterpret_u16_u8(t3.val[1]));
    // Joining the upper and lower four rows completes the columns: v0 gives 0 and 4, v1 gives 1
    // and 5, v2 gives 2 and 6, v3 gives 3 and 7. That is why c takes the four val[0] before the
    // four val[1].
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
            // Source row y goes to column h - 1 - y, so the bytes are reversed and the store
            // starts at the column of the block's last row. With h = 480 and y0 = 16 it covers
            // columns 456 to 463, and source row 16 ends in 463.
            vst1_u8(dst + (size_t)(x0 + j) * h + (h - 8 - y0), vrev64_u8(c[j]));
        } else {
            // For 270, source column x becomes row w - 1 - x and the rows keep their order, so no
            // reversal is needed. Any rotation but 90 lands here; turnPlane handles 180 before it
            // calls the blocks.
            vst1_u8(dst + (size_t)(w - 1 - x0 - j) * h + y0, c[j]);
        }
    }
}
// One 8 x 8 block of V,U pairs at (x0, y0), transposed as 16-bit lanes and stored turned.
inline void turnPairs8(const uint8_t* src, uint8_t* dst, int w, int h, int rotation, int x0, int y0) {
    // w, h, x0 and y0 count pairs, so byte offsets are doubled and one 16-byte load holds eight
    // pairs. With a pair in one 16-bit lane, no shuffle below can part or swap its two bytes.
    uint16x8_t r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = vreinterpretq_u16_u8(vld1q_u8(src + 2 * ((size_t)(y0 + i) * w + x0)));
    }
    // a: rows (2k, 2k+1) interleaved, even columns in val[0], odd in val[1].
    const uint16x8x2_t a0 = vtrnq_u16(r[0], r[1]), a1 = vtrnq_u16(r[2], r[3]);
    const uint16x8x2_t a2 = vtrnq_u16(r[4], r[5]), a3 = vtrnq_u16(r[6], r[7]);
    // b: 4 rows of columns (c, c + 4) per register, c = 0 and 2 (or 1 and 3).
    const uint32x4x2_t b0 = vtrnq_u32(vreinterpretq_u32_u16(a0.val[0]), vreinterpretq_u32_u16(a1.val[0]));
    const uint32x4x2_t b1 = vtrnq_u32(vreinterpretq_u32_u16(a0.val[1]), vreinterpretq_u32_u16(a1.val[1]));
    const uint32x4x2_t b2 = vtrnq_u32(vreinterpretq_u32_u16(a2.val[0]), vreinterpretq_u32_u16(a3.val[0]));
    const uint32x4x2_t b3 = vtrnq_u32(vreinterpretq_u32_u16(a2.val[1]), vreinterpretq_u32_u16(a3.val[1]));
    // c[j] = source column x0 + j, rows y0 .. y0 + 7.
    const uint32x4_t c[8] = {
        vcombine_u32(vget_low_u32(b0.val[0]), vget_low_u32(b2.val[0])),
        vcombine_u32(vget_low_u32(b1.val[0]), vget_low_u32(b3.val[0])),
        vcombine_u32(vget_low_u32(b0.val[1]), vget_low_u32(b2.val[1])),
        vcombine_u32(vget_low_u32(b1.val[1]), vget_low_u32(b3.val[1])),
        vcombine_u32(vget_high_u32(b0.val[0]), vget_high_u32(b2.val[0])),
        vcombine_u32(vget_high_u32(b1.val[0]), vget_high_u32(b3.val[0])),
        vcombine_u32(vget_high_u32(b0.val[1]), vget_high_u32(b2.val[1])),
        vcombine_u32(vget_high_u32(b1.val[1]), vget_high_u32(b3.val[1])),
    };
    for (int j = 0; j < 8; ++j) {
        const uint16x8_t column = vreinterpretq_u16_u32(c[j]);
        if (rotation == 90) {
            // vrev64q reverses only within each 64-bit half, so lanes 0..7 become 3 2 1 0 7 6 5 4;
            // vextq by 4 then swaps the halves to give 7 6 5 4 3 2 1 0.
            const uint16x8_t half = vrev64q_u16(column);
            vst1q_u8(dst + 2 * ((size_t)(x0 + j) * h + (h - 8 - y0)), vreinterpretq_u8_u16(vextq_u16(half, half, 4)));
        } else {
            vst1q_u8(dst + 2 * ((size_t)(w - 1 - x0 - j) * h + y0), vreinterpretq_u8_u16(column));
        }
    }
}

// Every 8 x 8 block of [0, w / 8 * 8) x [0, h / 8 * 8), in 32 x 32 tiles that
// keep the rows read and the rows written in cache.
template <typename F>
inline void forBlocks8(int w, int h, F turnBlock) {
    // Both sides round down to a multiple of 8: w = 20 gives w8 = 16 and leaves columns 16 to 19
    // to turnRange. A side under 8 yields no blocks. As 32 is a multiple of 8, no block straddles
    // two tiles.
    const int w8 = w / 8 * 8, h8 = h / 8 * 8;
    for (int ty = 0; ty < h8; ty += 32) {
        for (int tx = 0; tx < w8; tx += 32) {
            for (int y = ty; y < ty + 32 && y < h8; y += 8) {
                for (int x = tx; x < tx + 32 && x < w8; x += 8) {
                    turnBlock(x, y);
                }
            }
        }
    }
}

} // namespace

// Converts whole groups of 16 pixels and returns how many it did; the pixels from there to width
// are left to the caller. A width of 40 returns 32, and a width under 16 returns 0 with nothing
// written.
int nv21RowNeon(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out) {
    int i = 0;
    const int16x8_t bias = vdupq_n_s16(128);
    // Two pixels share one two-byte pair, so the same i is the byte offset into both the luma and
    // the chroma row.
    for (; i + 16 <= width; i += 16) {
        const uint8x16_t y = vld1q_u8(luma + i);
        // 8 pairs: first bytes in val[0], second bytes in val[1].
        const uint8x8x2_t pairs = vld2_u8(chroma + i);
        const int16x8_t c0 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[0])), bias);
        const int16x8_t c1 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(pairs.val[1])), bias);
        // Products need 32 bits (443 x 128 > 32767); the shifted terms fit 16.
        const int16x8_t t0 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c0), 443), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c0), 443), 8));
        // Both products are summed before the shift, so rounding happens once. The shift is
        // arithmetic and rounds down: c0 = -1 with c1 = 0 gives -86 >> 8 = -1, not 0.
        const int32x4_t s1lo = vmlal_n_s16(vmull_n_s16(vget_low_s16(c0), 86), vget_low_s16(c1), 179);
        const int32x4_t s1hi = vmlal_n_s16(vmull_n_s16(vget_high_s16(c0), 86), vget_high_s16(c1), 179);
        const int16x8_t t1 = vcombine_s16(vshrn_n_s32(s1lo, 8), vshrn_n_s32(s1hi, 8));
        const int16x8_t t2 = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(c1), 351), 8),
                                          vshrn_n_s32(vmull_n_s16(vget_high_s16(c1), 351), 8));
        // Each pair serves two neighbouring pixels.
        const int16x8_t ylo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(y)));
        const int16x8_t yhi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(y)));
        uint8x16x3_t rgb;
        // vzip1q and vzip2q double each term (t0[0], t0[0], t0[1], t0[1], ...) to line up with the
        // 16 lumas. vqmovun clamps to 0..255: luma 250 with c0 = 127 gives 250 + 219 = 469, stored
        // as 255.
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

// src and dst must not overlap, since blocks are stored while others are still unread. A row of
// dst is h elements long, not w.
void turnLumaNeon(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    forBlocks8(w, h, [&](int x, int y) { turnBlock8(src, dst, w, h, rotation, x, y); });
}

// w and h are in pairs, half the picture's sides as turnNv21 passes them.
void turnChromaNeon(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    forBlocks8(w, h, [&](int x, int y) { turnPairs8(src, dst, w, h, rotation, x, y); });
}

} // namespace quil

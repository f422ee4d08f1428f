// Advanced SIMD block kernels of the image row functions. Each gives exactly
// the bytes or floats of its scalar form (same formulas, same roundings).

#include "cv/ImageKernels.hpp"

#if !defined(__aarch64__)
#error "ImageKernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include <math.h>
#include <string.h>
#include "cv/ImageSampleRgb.hpp"

namespace VostraKVX {

// A block is 8 pixels: 8 gray bytes become 32 output bytes, with gray in the first three channels
// and 255 in the fourth. The callers' unit is blocks, not pixels, so a remainder of 1 to 7 pixels
// is not touched here. Output outgrows input, so dest must not overlay source: block 0 alone
// writes 32 bytes, which would cover the source of blocks 1 to 3.
void KVXImageGrayTo4Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    const uint8x8_t alpha = vdup_n_u8(255);
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8_t g = vld1_u8(source + 8 * b);
        uint8x8x4_t v = {{g, g, g, alpha}};
        vst4_u8(dest + 32 * b, v);
    }
}

// The interleaving store writes the same vector three times, so gray byte i lands at output bytes
// 3i, 3i + 1 and 3i + 2; a block is 8 bytes in, 24 out.
void KVXImageGrayTo3Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8_t g = vld1_u8(source + 8 * b);
        uint8x8x3_t v = {{g, g, g}};
        vst3_u8(dest + 24 * b, v);
    }
}

void KVXImageAddAlphaUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    const uint8x8_t alpha = vdup_n_u8(255);
    for (size_t b = 0; b < blocks; ++b) {
        // The three-way load splits 24 bytes into one vector per channel, so adding alpha is just
        // a fourth vector in the store; channel order is kept, so this serves RGB and BGR alike.
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        uint8x8x4_t v = {{s.val[0], s.val[1], s.val[2], alpha}};
        vst4_u8(dest + 32 * b, v);
    }
}

// Each block's 32 bytes are all loaded before its 32 are stored at the same offset, so source and
// dest may be the same buffer.
void KVXImageSwapRB4Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x4_t s = vld4_u8(source + 32 * b);
        uint8x8x4_t v = {{s.val[2], s.val[1], s.val[0], s.val[3]}};
        vst4_u8(dest + 32 * b, v);
    }
}

// Output advances 24 bytes per block against 32 read, so when dest equals source the writes never
// reach bytes that a later block still has to load.
void KVXImageDropAlphaSwapRBUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x4_t s = vld4_u8(source + 32 * b);
        uint8x8x3_t v = {{s.val[2], s.val[1], s.val[0]}};
        vst3_u8(dest + 24 * b, v);
    }
}

void KVXImageSwapRB3Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    size_t b = 0;
    // Two blocks at a time use the full 16-byte registers: 48 bytes, 16 pixels. At most one block
    // is left for the 8-pixel loop below, for example 5 blocks run as 2 + 2 + 1. Both loops load
    // before they store, so a swap in place works.
    for (; b + 2 <= blocks; b += 2) {
        const uint8x16x3_t s = vld3q_u8(source + 24 * b);
        uint8x16x3_t v = {{s.val[2], s.val[1], s.val[0]}};
        vst3q_u8(dest + 24 * b, v);
    }
    for (; b < blocks; ++b) {
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        uint8x8x3_t v = {{s.val[2], s.val[1], s.val[0]}};
        vst3_u8(dest + 24 * b, v);
    }
}

// Same block sizes as the swapping form above, but channels 0, 1 and 2 keep their places.
void KVXImageDropAlphaUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x4_t s = vld4_u8(source + 32 * b);
        uint8x8x3_t v = {{s.val[0], s.val[1], s.val[2]}};
        vst3_u8(dest + 24 * b, v);
    }
}

// (19 R + 38 G + 7 B) >> 6 in 16 bits; the weights sum to 64, so nothing saturates.
static inline uint8x8_t grayOf(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    // The largest sum is 255 * 64 = 16320, well inside 16 bits. The shift drops the fraction
    // instead of rounding: r = 100, g = 50, b = 200 gives 1900 + 1900 + 1400 = 5200, and 5200 / 64
    // = 81.25 becomes 81. White gives exactly 255.
    uint16x8_t sum = vmull_u8(r, vdup_n_u8(19));
    sum = vmlal_u8(sum, g, vdup_n_u8(38));
    sum = vmlal_u8(sum, b, vdup_n_u8(7));
    return vqshrn_n_u16(sum, 6);
}

void KVXImageRgbaToGrayUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x4_t s = vld4_u8(source + 32 * b);
        // The four gray units differ only in the pixel size they load and in which channel they
        // pass as red; grayOf takes its arguments in r, g, b order, so the BGR forms hand it
        // channel 2 first. The fourth channel is loaded but ignored.
        vst1_u8(dest + 8 * b, grayOf(s.val[0], s.val[1], s.val[2]));
    }
}

void KVXImageBgraToGrayUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x4_t s = vld4_u8(source + 32 * b);
        vst1_u8(dest + 8 * b, grayOf(s.val[2], s.val[1], s.val[0]));
    }
}

void KVXImageRgbToGrayUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        vst1_u8(dest + 8 * b, grayOf(s.val[0], s.val[1], s.val[2]));
    }
}

void KVXImageBgrToGrayUnit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        vst1_u8(dest + 8 * b, grayOf(s.val[2], s.val[1], s.val[0]));
    }
}

// Packs 5 or 6 bits of green into one little-endian word per pixel.
template <int R, int B, int GREEN_BITS>
static inline void packWords(const uint8_t* source, uint8_t* dest, size_t blocks) {
    // R and B are the source channels that hold red and blue. The low bits of each channel are
    // cut, not rounded. With GREEN_BITS 6, red 255, green 128 and blue 8 become 31, 32 and 1,
    // packed as 31 << 11 | 32 << 5 | 1 = 0xFC01. With 5 green bits they become 31, 16 and 1,
    // packed as 0x7E01.
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        const uint16x8_t blue = vmovl_u8(vshr_n_u8(s.val[B], 3));
        const uint16x8_t green = vmovl_u8(vshr_n_u8(s.val[1], 8 - GREEN_BITS));
        const uint16x8_t red = vmovl_u8(vshr_n_u8(s.val[R], 3));
        uint16x8_t v = vorrq_u16(blue, vshlq_n_u16(green, 5));
        // Red sits above green, so its shift follows the green width: 10 for 555, which leaves the
        // top bit 0, and 11 for 565.
        v = vorrq_u16(v, vshlq_n_u16(red, 5 + GREEN_BITS));
        vst1q_u8(dest + 16 * b, vreinterpretq_u8_u16(v));
    }
}

void KVXImageRgbTo555Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    packWords<0, 2, 5>(source, dest, blocks);
}
void KVXImageBgrTo555Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    packWords<2, 0, 5>(source, dest, blocks);
}
void KVXImageRgbTo565Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    packWords<0, 2, 6>(source, dest, blocks);
}
void KVXImageBgrTo565Unit(const uint8_t* source, uint8_t* dest, size_t blocks) {
    packWords<2, 0, 6>(source, dest, blocks);
}

// Three 32-bit sums per pixel, rounded by the half of 2^SHIFT, offset, saturated to bytes.
template <int SHIFT, bool OFFSET>
static inline void colorMatrix(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* w) {
    // Adding half before an arithmetic shift rounds to nearest with ties going up, for negative
    // sums too: with SHIFT 14, a sum of -8192 (minus one half) gives (-8192 + 8192) >> 14 = 0.
    const int32x4_t half = vdupq_n_s32(1 << (SHIFT - 1));
    for (size_t b = 0; b < blocks; ++b) {
        const uint8x8x3_t s = vld3_u8(source + 24 * b);
        int32x4_t lo[3], hi[3];
        #pragma GCC unroll 4
        // Widens each channel to 32 bits, as lo for pixels 0..3 and hi for pixels 4..7. The trip
        // through unsigned 16 bits keeps bytes above 127 positive.
        for (int c = 0; c < 3; ++c) {
            const int16x8_t wide = vreinterpretq_s16_u16(vmovl_u8(s.val[c]));
            lo[c] = vmovl_s16(vget_low_s16(wide));
            hi[c] = vmovl_s16(vget_high_s16(wide));
        }
        uint8x8x3_t out;
        #pragma GCC unroll 4
        // w is a 3 by 3 matrix stored by rows: output channel k uses w[3k], w[3k + 1] and w[3k +
        // 2] on source channels 0, 1 and 2. The products and sums wrap instead of saturating, so
        // 255 times the summed magnitudes of a row, plus half, has to stay below 2^31.
        for (int k = 0; k < 3; ++k) {
            int32x4_t sl = vmulq_n_s32(lo[0], w[3 * k]);
            int32x4_t sh = vmulq_n_s32(hi[0], w[3 * k]);
            sl = vmlaq_n_s32(sl, lo[1], w[3 * k + 1]);
            sh = vmlaq_n_s32(sh, hi[1], w[3 * k + 1]);
            sl = vmlaq_n_s32(sl, lo[2], w[3 * k + 2]);
            sh = vmlaq_n_s32(sh, hi[2], w[3 * k + 2]);
            sl = vshrq_n_s32(vaddq_s32(sl, half), SHIFT);
            sh = vshrq_n_s32(vaddq_s32(sh, half), SHIFT);
            // The offset is added after the shift, so it is 128 in output units, and only to
            // channels 1 and 2; that centres a signed result on 128. Channel 0 gets none.
            if (OFFSET && k > 0) {
                sl = vaddq_s32(sl, vdupq_n_s32(128));
                sh = vaddq_s32(sh, vdupq_n_s32(128));
            }
            // Narrows in two steps: signed 32 bits to unsigned 16 turns negatives into 0, then 16
            // to 8 bits caps at 255. The clamp comes after the offset, so -20 in channel 1 is
            // stored as 108 and not as 128.
            out.val[k] = vqmovn_u16(vcombine_u16(vqmovun_s32(sl), vqmovun_s32(sh)));
        }
        vst3_u8(dest + 24 * b, out);
    }
}

// The coefficients are fixed point with 14 fraction bits here, so 1.0 is 16384; the form without
// the offset uses 12 bits, where 1.0 is 4096. A table made for one form gives wrong scales in the
// other.
void KVXImageColorMatrixOffsetUnit(const uint8_t* source, uint8_t* dest, size_t blocks,
                                   const int32_t* coefficients) {
    colorMatrix<14, true>(source, dest, blocks, coefficients);
}

void KVXImageColorMatrixUnit(const uint8_t* source, uint8_t* dest, size_t blocks, const int32_t* coefficients) {
    colorMatrix<12, false>(source, dest, blocks, coefficients);
}

// 16 pixels per block: even and odd luma share the 8 chroma pairs. Sums stay
// in 16 bits; only blue can pass 32767, where saturation keeps the result 255.
template <int R, int B, int N>
static inline void nv21Block(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {
    const uint8x8_t bias = vdup_n_u8(128);
    for (size_t blk = 0; blk < blocks; ++blk) {
        // The two-way loads split pairs: luma into even and odd pixels, chroma into V (first byte)
        // and U (second). Chroma advances 16 bytes per block, as luma does, because each 2-byte
        // pair serves two neighbouring pixels of the row.
        const uint8x8x2_t y = vld2_u8(luma + 16 * blk);
        const uint8x8x2_t vu = vld2_u8(chroma + 16 * blk);
        // The unsigned subtraction wraps below zero, and reading its bits as signed gives the true
        // difference, -128..127.
        const int16x8_t v = vreinterpretq_s16_u16(vsubl_u8(vu.val[0], bias));
        const int16x8_t u = vreinterpretq_s16_u16(vsubl_u8(vu.val[1], bias));
        const int16x8_t rTerm = vmulq_n_s16(v, 73);
        const int16x8_t gTerm = vaddq_s16(vmulq_n_s16(v, -37), vmulq_n_s16(u, -25));
        const int16x8_t bTerm = vmulq_n_s16(u, 130);
        uint8x8_t rgb[2][3];
        #pragma GCC unroll 4
        for (int p = 0; p < 2; ++p) {
            // Luma is scaled by 64 to match the weights, then the sum is shifted back by 6,
            // fraction dropped and clamped to a byte. With y = 100, V = 228 and U = 128, red is
            // (6400 + 7300) >> 6 = 214, green (6400 - 3700) >> 6 = 42 and blue 100.
            const int16x8_t l = vreinterpretq_s16_u16(vshll_n_u8(y.val[p], 6));
            rgb[p][0] = vqshrun_n_s16(vaddq_s16(l, rTerm), 6);
            rgb[p][1] = vqshrun_n_s16(vaddq_s16(l, gTerm), 6);
            // Blue needs the saturating add: 255 * 64 + 127 * 130 = 32830 would wrap to a negative
            // number and come out as 0. Red reaches at most 16320 + 9271 = 25591, so plain adds do
            // for the other two.
            rgb[p][2] = vqshrun_n_s16(vqaddq_s16(l, bTerm), 6);
        }
        uint8x16_t channel[3];
        #pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) {
            // Zipping the even and odd results puts the 16 pixels back in row order: e0, o0, e1,
            // o1 and so on.
            const uint8x8x2_t z = vzip_u8(rgb[0][c], rgb[1][c]);
            channel[c] = vcombine_u8(z.val[0], z.val[1]);
        }
        // R and B name the output channels that receive red and blue, and N sets the pixel size:
        // 64 bytes per block with alpha 255, otherwise 48. All three are template constants, so
        // the test costs nothing per block.
        if (N == 4) {
            uint8x16x4_t out;
            out.val[R] = channel[0];
            out.val[1] = channel[1];
            out.val[B] = channel[2];
            out.val[3] = vdupq_n_u8(255);
            vst4q_u8(dest + 64 * blk, out);
        } else {
            uint8x16x3_t out;
            out.val[R] = channel[0];
            out.val[1] = channel[1];
            out.val[B] = channel[2];
            vst3q_u8(dest + 48 * blk, out);
        }
    }
}

void KVXImageNv21ToRgbaUnit(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {
    nv21Block<0, 2, 4>(luma, dest, blocks, chroma);
}
void KVXImageNv21ToRgbUnit(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {
    nv21Block<0, 2, 3>(luma, dest, blocks, chroma);
}
void KVXImageNv21ToBgraUnit(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {
    nv21Block<2, 0, 4>(luma, dest, blocks, chroma);
}
void KVXImageNv21ToBgrUnit(const uint8_t* luma, uint8_t* dest, size_t blocks, const uint8_t* chroma) {
    nv21Block<2, 0, 3>(luma, dest, blocks, chroma);
}

// Sampler positions: four lanes p, p+s, p+s+s, p+s+s+s, each advancing 4 x s
// per group, limited to the image (NaN to 0) as the scalar walker does.
struct LaneWalker {
    // x and y hold the running positions before limiting; the steps are those of a whole group of
    // four lanes. xMax and yMax are the last valid column and row, not the width and height.
    float32x4_t x, y, stepX4, stepY4, xMax, yMax;
    LaneWalker(const CV::Point* points, size_t xLimit, size_t yLimit) {
        float lx[4], ly[4];
        // points[0] is the start and points[1] the step per output pixel. With x start 0 and x
        // step 0.5 the lanes are 0, 0.5, 1, 1.5, and the next group, 2 further on, is 2, 2.5, 3,
        // 3.5.
        firstFourPositions(points, lx, ly);
        x = vld1q_f32(lx);
        y = vld1q_f32(ly);
        stepX4 = vdupq_n_f32(points[1].mX * 4.0f);
        stepY4 = vdupq_n_f32(points[1].mY * 4.0f);
        xMax = vdupq_n_f32((float)xLimit);
        yMax = vdupq_n_f32((float)yLimit);
    }
    // Hands out the limited positions of the current four pixels and moves on, so it must be
    // called exactly once per group, in order. Only the copies are limited: if x and y were, a
    // line that starts left of the image would restart from 0 and reach every later pixel too
    // early. The number-preferring max is what turns NaN into 0.
    void group(float32x4_t* cx, float32x4_t* cy) {
        *cx = vminnmq_f32(vmaxnmq_f32(x, vdupq_n_f32(0.0f)), xMax);
        *cy = vminnmq_f32(vmaxnmq_f32(y, vdupq_n_f32(0.0f)), yMax);
        x = vaddq_f32(x, stepX4);
        y = vaddq_f32(y, stepY4);
    }
};

// BPP is the pixel size in bytes. HALF_EVEN chooses how ties round: 2.5 goes to column 2 with it
// and to column 3 without it; the 1-byte sampler uses the former, the 4-byte one the latter.
template <int BPP, bool HALF_EVEN>
static inline void nearestNeon(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                               size_t xMax, size_t yMax, size_t yStride) {
    LaneWalker walker(points, xMax, yMax);
    for (size_t k = 0; k < count; k += 4) {
        float32x4_t cx, cy;
        walker.group(&cx, &cy);
        const uint32x4_t xi = HALF_EVEN ? vcvtnq_u32_f32(cx) : vcvtaq_u32_f32(cx);
        const uint32x4_t yi = HALF_EVEN ? vcvtnq_u32_f32(cy) : vcvtaq_u32_f32(cy);
        uint32_t xs[4], ys[4];
        vst1q_u32(xs, xi);
        vst1q_u32(ys, yi);
        // The walker makes four positions even when fewer pixels remain, so n keeps the last group
        // from writing past count pixels of dest.
        const size_t n = count - k < 4 ? count - k : 4;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = source + (size_t)ys[i] * yStride + (size_t)xs[i] * BPP;
            uint8_t* d = dest + (k + i) * BPP;
            if (BPP == 4) {
                memcpy(d, s, 4);
            } else {
                d[0] = s[0];
            }
        }
    }
}

void KVXImageSampleNearest1Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                size_t xMax, size_t yMax, size_t yStride) {
    nearestNeon<1, true>(source, dest, points, count, xMax, yMax, yStride);
}

void KVXImageSampleNearest4Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                size_t xMax, size_t yMax, size_t yStride) {
    nearestNeon<4, false>(source, dest, points, count, xMax, yMax, yStride);
}

// Interpolates x then y with separate multiplies and adds; truncates.
void KVXImageSampleBilinear1Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
    LaneWalker walker(points, xMax, yMax);
    for (size_t k = 0; k < count; k += 4) {
        float32x4_t cx, cy;
        walker.group(&cx, &cy);
        const float32x4_t fx0 = vrndmq_f32(cx), fy0 = vrndmq_f32(cy);
        const float32x4_t fx = vsubq_f32(cx, fx0), fy = vsubq_f32(cy, fy0);
        uint32_t xa[4], xb[4], ya[4], yb[4];
        vst1q_u32(xa, vcvtq_u32_f32(fx0));
        // The right neighbour is the ceiling, not floor plus one. At a whole position both
        // neighbours are the same pixel, so a position limited to exactly xMax does not read
        // column xMax + 1; the row below works the same way.
        vst1q_u32(xb, vcvtq_u32_f32(vrndpq_f32(cx)));
        vst1q_u32(ya, vcvtq_u32_f32(fy0));
        vst1q_u32(yb, vcvtq_u32_f32(vrndpq_f32(cy)));
        float tl[4], tr[4], bl[4], br[4];
        #pragma GCC unroll 4
        // All four lanes are read even in a short last group. That stays inside the image because
        // the extra positions were limited like the others; only the copy to dest is cut to n.
        for (int i = 0; i < 4; ++i) {
            const uint8_t* top = source + (size_t)ya[i] * yStride;
            const uint8_t* bottom = source + (size_t)yb[i] * yStride;
            tl[i] = top[xa[i]], tr[i] = top[xb[i]], bl[i] = bottom[xa[i]], br[i] = bottom[xb[i]];
        }
        const float32x4_t vtl = vld1q_f32(tl), vbl = vld1q_f32(bl);
        // Blends along the top row, then the bottom row, then between them. With 10 and 20 above,
        // 30 and 40 below, fx = 0.5 and fy = 0.25: t = 15, b = 35 and v = 15 + 20 * 0.25 = 20.
        const float32x4_t t = vaddq_f32(vtl, vmulq_f32(vsubq_f32(vld1q_f32(tr), vtl), fx));
        const float32x4_t b = vaddq_f32(vbl, vmulq_f32(vsubq_f32(vld1q_f32(br), vbl), fx));
        const float32x4_t v = vaddq_f32(t, vmulq_f32(vsubq_f32(b, t), fy));
        // The conversion cuts the fraction, so 20.75 is stored as 20, unlike the 3-byte sampler,
        // which rounds.
        const uint16x4_t narrow = vqmovun_s32(vcvtq_s32_f32(v));
        uint8_t bytes[8];
        vst1_u8(bytes, vqmovn_u16(vcombine_u16(narrow, narrow)));
        const size_t n = count - k < 4 ? count - k : 4;
        memcpy(dest + k, bytes, n);
    }
}

// Loads exactly 4 bytes, so the last pixel of an image can be read without touching what follows
// it; an 8-byte vector load could not promise that. The copy also lets p have any alignment.
static inline float32x4_t pixelToFloat(const uint8_t* p) {
    uint32_t word;
    memcpy(&word, p, 4);
    const uint8x8_t bytes = vreinterpret_u8_u32(vdup_n_u32(word));
    return vcvtq_f32_u32(vmovl_u16(vget_low_u16(vmovl_u8(bytes))));
}

void KVXImageSampleBilinear4Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
    LaneWalker walker(points, xMax, yMax);
    for (size_t k = 0; k < count; k += 4) {
        float32x4_t cx, cy;
        walker.group(&cx, &cy);
        float px[4], py[4];
        vst1q_f32(px, cx);
        vst1q_f32(py, cy);
        const size_t n = count - k < 4 ? count - k : 4;
        // Here a vector holds the four channels of one pixel, not four pixels, so positions are
        // spilled and handled one by one. The formula, the ceiling neighbours and the truncation
        // are those of the 1-byte sampler, with columns scaled by 4 to byte offsets.
        for (size_t i = 0; i < n; ++i) {
            const float x0 = floorf(px[i]), y0 = floorf(py[i]);
            const size_t xa = (size_t)x0 * 4, xb = (size_t)ceilf(px[i]) * 4;
            const uint8_t* top = source + (size_t)y0 * yStride;
            const uint8_t* bottom = source + (size_t)ceilf(py[i]) * yStride;
            const float32x4_t fx = vdupq_n_f32(px[i] - x0), fy = vdupq_n_f32(py[i] - y0);
            const float32x4_t tl = pixelToFloat(top + xa), bl = pixelToFloat(bottom + xa);
            const float32x4_t t = vaddq_f32(tl, vmulq_f32(vsubq_f32(pixelToFloat(top + xb), tl), fx));
            const float32x4_t b = vaddq_f32(bl, vmulq_f32(vsubq_f32(pixelToFloat(bottom + xb), bl), fx));
            const float32x4_t v = vaddq_f32(t, vmulq_f32(vsubq_f32(b, t), fy));
            const uint16x4_t narrow = vqmovun_s32(vcvtq_s32_f32(v));
            const uint8x8_t bytes = vqmovn_u16(vcombine_u16(narrow, narrow));
            // Stores only lane 0, 4 bytes, so the last pixel does not write past dest.
            vst1_lane_u32((uint32_t*)(void*)(dest + (k + i) * 4), vreinterpret_u32_u8(bytes), 0);
        }
    }
}

// Four pixels per step. Each pixel's two neighbours of a row are one 8-byte
// load (6 bytes used); a table look-up regroups the bytes of four pixels into
// one vector per channel and neighbour. Pixels whose load would pass the last
// column go through the scalar pixel, which gives the same bytes.
// Gathers the left and right neighbours of four pixels in one row: one 8-byte
// load per pixel (6 bytes used), regrouped by table look-up into vectors of
// one channel over the four pixels, as floats: left 0..2, then right 0..2.
static inline void gatherRow(const uint8_t* source, uint64x2_t offLow, uint64x2_t offHigh, const uint8x16_t* gather,
                             float32x4_t* nb) {
    // Bytes 0..2 of each load are the left pixel, 3..5 the right one, and 6 and 7 are not used but
    // are still read, so the caller must make sure that they lie within the row.
    const uint8x8_t p0 = vld1_u8(source + vgetq_lane_u64(offLow, 0));
    const uint8x8_t p1 = vld1_u8(source + vgetq_lane_u64(offLow, 1));
    const uint8x8_t p2 = vld1_u8(source + vgetq_lane_u64(offHigh, 0));
    const uint8x8_t p3 = vld1_u8(source + vgetq_lane_u64(offHigh, 1));
    const uint8x16_t first = vcombine_u8(p0, p1), second = vcombine_u8(p2, p3);
    // Indices outside a table give 0, so each half picks its own pixels.
    const uint8x16_t a = vorrq_u8(vqtbl1q_u8(first, gather[0]), vqtbl1q_u8(second, gather[1]));
    // a holds left channels 0, 1, 2 and right channel 0, four pixels each; b holds right channels
    // 1 and 2 in its low half, which is why only that half is widened below.
    const uint8x16_t b = vorrq_u8(vqtbl1q_u8(first, gather[2]), vqtbl1q_u8(second, gather[3]));
    const uint16x8_t a0 = vmovl_u8(vget_low_u8(a)), a1 = vmovl_high_u8(a), b0 = vmovl_u8(vget_low_u8(b));
    nb[0] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(a0)));
    nb[1] = vcvtq_f32_u32(vmovl_high_u16(a0));
    nb[2] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(a1)));
    nb[3] = vcvtq_f32_u32(vmovl_high_u16(a1));
    nb[4] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(b0)));
    nb[5] = vcvtq_f32_u32(vmovl_high_u16(b0));
}

static inline uint16x4_t blend3(float32x4_t wtl, float32x4_t wtr, float32x4_t wbl, float32x4_t wbr, float32x4_t tl,
                                float32x4_t tr, float32x4_t bl, float32x4_t br) {
    // The terms are added in the fixed order tl, tr, bl, br. Float addition depends on order, and
    // pixels of the same row may go through the scalar pixel instead, so a reordering could make
    // neighbouring groups differ by one.
    float32x4_t v = vmulq_f32(wtl, tl);
    v = vaddq_f32(v, vmulq_f32(wtr, tr));
    v = vaddq_f32(v, vmulq_f32(wbl, bl));
    v = vaddq_f32(v, vmulq_f32(wbr, br));
    v = vminq_f32(vmaxq_f32(v, vdupq_n_f32(0.0f)), vdupq_n_f32(255.0f));
    // Rounds to nearest with halves away from zero. With weights 0.375, 0.375, 0.125, 0.125 and
    // pixels 10, 20, 30, 60 the sum is 22.5, stored as 23. The limit above keeps the value within
    // a byte, so the narrowing loses nothing.
    return vmovn_u32(vcvtaq_u32_f32(v));
}

// Stores 12 bytes: four pixels of 3 channels.
static inline void store12(uint8_t* d, uint8x16_t v) {
    // Split into 8 + 4 bytes because a 16-byte store would overwrite 4 bytes after the group,
    // which at the end of the row are past dest.
    vst1_u8(d, vget_low_u8(v));
    vst1q_lane_u32((uint32_t*)(void*)(d + 8), vreinterpretq_u32_u8(v), 2);
}

static inline void storeRgb4(uint8_t* d, uint16x4_t c0, uint16x4_t c1, uint16x4_t c2) {
    // The looked-up bytes are c0 at 0..3, c1 at 4..7 and c2 at 8..11, so 0, 4, 8 make the first
    // pixel and 1, 5, 9 the second. The last four indices only fill the vector; store12 does not
    // write them.
    static const uint8_t kInterleave[16] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, 12, 13, 14, 15};
    const uint8x8_t rg = vmovn_u16(vcombine_u16(c0, c1));
    const uint8x8_t bb = vmovn_u16(vcombine_u16(c2, c2));
    store12(d, vqtbl1q_u8(vcombine_u8(rg, bb), vld1q_u8(kInterleave)));
}

// Four pixels per step; pixels whose load would pass the last column go
// through the scalar pixel, which gives the same bytes. Where every position
// of a group is whole the neighbours' weights are 0 and the result is the
// pixel itself; where every row position is whole the lower row weighs 0.
void KVXImageSampleBilinear3Unit(const uint8_t* source, uint8_t* dest, const CV::Point* points, size_t count,
                                 size_t xMax, size_t yMax, size_t yStride) {
    // Rows 0 and 1 pick from pixels 0, 1 and from pixels 2, 3 for the first output vector of
    // gatherRow, rows 2 and 3 for the second. In each pair, wherever one row has an index the
    // other has 0xFF, so OR joins them without mixing.
    static const uint8_t kGather[4][16] = {
        {0, 8, 0xFF, 0xFF, 1, 9, 0xFF, 0xFF, 2, 10, 0xFF, 0xFF, 3, 11, 0xFF, 0xFF},
        {0xFF, 0xFF, 0, 8, 0xFF, 0xFF, 1, 9, 0xFF, 0xFF, 2, 10, 0xFF, 0xFF, 3, 11},
        {4, 12, 0xFF, 0xFF, 5, 13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF, 0xFF, 4, 12, 0xFF, 0xFF, 5, 13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    const uint8x16_t gather[4] = {vld1q_u8(kGather[0]), vld1q_u8(kGather[1]), vld1q_u8(kGather[2]),
                                  vld1q_u8(kGather[3])};
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    const uint32x4_t lastRow = vdupq_n_u32((uint32_t)yMax);
    const uint32_t pitch = (uint32_t)yStride;
    // Row offsets are made by 32 by 32 to 64-bit multiplies. A stride that does not fit in 32 bits
    // would be cut, so such images take the scalar path for every group.
    const bool pitchFits = (size_t)pitch == yStride;
    LaneWalker walker(points, xMax, yMax);
    for (size_t k = 0; k < count; k += 4) {
        float32x4_t cx, cy;
        walker.group(&cx, &cy);
        const float32x4_t x0 = vrndmq_f32(cx), y0 = vrndmq_f32(cy);
        const uint32x4_t xLow = vcvtq_u32_f32(x0);
        // An 8-byte load from column x ends in column x + 2. With xMax = 9 a row has 30 bytes: x =
        // 7 loads bytes 21..28, but x = 8 would load 24..31. The largest column decides for the
        // whole group, and images under three columns wide always go this way. Short groups do
        // too, since store12 writes four pixels.
        if (count - k < 4 || (size_t)vmaxvq_u32(xLow) + 2 > xMax || !pitchFits) {
            float px[4], py[4];
            vst1q_f32(px, cx);
            vst1q_f32(py, cy);
            bilinear3Pixels(source, dest + 3 * k, px, py, count - k < 4 ? count - k : 4, xMax, yMax, yStride);
            continue;
        }
        const float32x4_t fx = vsubq_f32(cx, x0), fy = vsubq_f32(cy, y0);
        const uint32x4_t yLow = vcvtq_u32_f32(y0);
        // Byte offsets are kept in 64 bits, so large images do not overflow. The column part is
        // kept apart from the row part because the lower row reuses it with its own row numbers.
        const uint64x2_t xOffLow = vmull_n_u32(vget_low_u32(xLow), 3);
        const uint64x2_t xOffHigh = vmull_high_n_u32(xLow, 3);
        const uint64x2_t topLow = vmlal_n_u32(xOffLow, vget_low_u32(yLow), pitch);
        const uint64x2_t topHigh = vmlal_high_n_u32(xOffHigh, yLow, pitch);
        // fy is a position minus its floor and so is never negative; a largest value of 0
        // therefore means that all four are 0.
        const bool wholeRows = vmaxvq_f32(fy) == 0.0f;
        uint8_t* d = dest + 3 * k;
        if (wholeRows && vmaxvq_f32(fx) == 0.0f) {
            // Takes the first 3 bytes of each 8-byte load: the first table puts pixels 0 and 1 at
            // bytes 0..5, the second puts pixels 2 and 3 at 6..11.
            static const uint8_t kCopy[2][16] = {
                {0, 1, 2, 8, 9, 10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 2, 8, 9, 10, 0xFF, 0xFF, 0xFF, 0xFF},
            };
            const uint8x8_t p0 = vld1_u8(source + vgetq_lane_u64(topLow, 0));
            const uint8x8_t p1 = vld1_u8(source + vgetq_lane_u64(topLow, 1));
            const uint8x8_t p2 = vld1_u8(source + vgetq_lane_u64(topHigh, 0));
            const uint8x8_t p3 = vld1_u8(source + vgetq_lane_u64(topHigh, 1));
            store12(d, vorrq_u8(vqtbl1q_u8(vcombine_u8(p0, p1), vld1q_u8(kCopy[0])),
                                vqtbl1q_u8(vcombine_u8(p2, p3), vld1q_u8(kCopy[1]))));
            continue;
        }
        float32x4_t top[6];
        gatherRow(source, topLow, topHigh, gather, top);
        const float32x4_t gx = vsubq_f32(one, fx), gy = vsubq_f32(one, fy);
        const float32x4_t wtl = vmulq_f32(gx, gy), wtr = vmulq_f32(fx, gy);
        if (wholeRows) {
            // The lower row's terms are +0 and leave the sum as it is.
            storeRgb4(d, blend3(wtl, wtr, zero, zero, top[0], top[3], zero, zero),
                      blend3(wtl, wtr, zero, zero, top[1], top[4], zero, zero),
                      blend3(wtl, wtr, zero, zero, top[2], top[5], zero, zero));
            continue;
        }
        // The row below is limited to the last one. A position there is exactly yMax, so fy is 0
        // and the repeated row has no weight in that lane. Columns need no such limit, since the
        // test above left xLow + 1 below xMax.
        const uint32x4_t yHigh = vminq_u32(vaddq_u32(yLow, vdupq_n_u32(1)), lastRow);
        float32x4_t bottom[6];
        gatherRow(source, vmlal_n_u32(xOffLow, vget_low_u32(yHigh), pitch), vmlal_high_n_u32(xOffHigh, yHigh, pitch),
                  gather, bottom);
        const float32x4_t wbl = vmulq_f32(gx, fy), wbr = vmulq_f32(fx, fy);
        storeRgb4(d, blend3(wtl, wtr, wbl, wbr, top[0], top[3], bottom[0], bottom[3]),
                  blend3(wtl, wtr, wbl, wbr, top[1], top[4], bottom[1], bottom[4]),
                  blend3(wtl, wtr, wbl, wbr, top[2], top[5], bottom[2], bottom[5]));
    }
}

// Bytes to floats: (x - mean) * normal, subtraction and product rounded apart.
static inline void widen16(uint8x16_t bytes, float32x4_t out[4]) {
    // Keeps byte order: out[0] gets bytes 0..3 and out[3] gets bytes 12..15.
    const uint16x8_t lo = vmovl_u8(vget_low_u8(bytes)), hi = vmovl_u8(vget_high_u8(bytes));
    out[0] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo)));
    out[1] = vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo)));
    out[2] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi)));
    out[3] = vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi)));
}

// normal is a factor, not a divisor: byte 255 with mean 127.5 and normal 0.0078125 gives 127.5 *
// 0.0078125 = 0.99609375.
static inline float32x4_t normalize(float32x4_t x, float32x4_t mean, float32x4_t normal) {
    return vmulq_f32(vsubq_f32(x, mean), normal);
}

// Takes a pixel count, not blocks, and handles any remainder itself: 16 pixels per step, then one
// by one with the same formula. Only the first mean and normal are read.
void KVXImageGrayToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    const float32x4_t m = vdupq_n_f32(mean[0]), s = vdupq_n_f32(normal[0]);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        float32x4_t f[4];
        widen16(vld1q_u8(source + i), f);
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            vst1q_f32(dest + i + 4 * q, normalize(f[q], m, s));
        }
    }
    for (; i < count; ++i) {
        dest[i] = ((float)source[i] - mean[0]) * normal[0];
    }
}

void KVXImageRgbToFloat(const uint8_t* source, float* dest, const float* mean, const float* normal, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8x16x3_t s = vld3q_u8(source + 3 * i);
        float32x4_t f[3][4];
        #pragma GCC unroll 4
        // Normalises channel by channel while the bytes are still split, so each vector needs a
        // single mean and factor; f[c][q] is channel c of pixels 4q to 4q + 3 of this step.
        for (int c = 0; c < 3; ++c) {
            widen16(s.val[c], f[c]);
            const float32x4_t m = vdupq_n_f32(mean[c]), n = vdupq_n_f32(normal[c]);
            #pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                f[c][q] = normalize(f[c][q], m, n);
            }
        }
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            float32x4x3_t v = {{f[0][q], f[1][q], f[2][q]}};
            // Interleaves four pixels, 12 floats, per store: for i = 16 and q = 1 the first one
            // written is dest[60], channel 0 of pixel 20.
            vst3q_f32(dest + 3 * (i + 4 * q), v);
        }
    }
    for (; i < count; ++i) {
        #pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) {
            dest[3 * i + c] = ((float)source[3 * i + c] - mean[c]) * normal[c];
        }
    }
}

// Each pixel becomes four floats, the gray value followed by three zeros, so dest needs 4 * count
// floats. The zeros are written, not left as they were, in the tail too.
void KVXImageGrayToFloatC4Unit(const uint8_t* source, float* dest, const float* mean, const float* normal,
                               size_t count) {
    const float32x4_t m = vdupq_n_f32(mean[0]), s = vdupq_n_f32(normal[0]), zero = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint16x8_t wide = vmovl_u8(vld1_u8(source + i));
        const float32x4_t lo = normalize(vcvtq_f32_u32(vmovl_u16(vget_low_u16(wide))), m, s);
        const float32x4_t hi = normalize(vcvtq_f32_u32(vmovl_u16(vget_high_u16(wide))), m, s);
        float32x4x4_t a = {{lo, zero, zero, zero}};
        float32x4x4_t b = {{hi, zero, zero, zero}};
        vst4q_f32(dest + 4 * i, a);
        // The second half starts 16 floats on, after four pixels of four lanes.
        vst4q_f32(dest + 4 * i + 16, b);
    }
    for (; i < count; ++i) {
        dest[4 * i] = ((float)source[i] - mean[0]) * normal[0];
        dest[4 * i + 1] = 0.0f, dest[4 * i + 2] = 0.0f, dest[4 * i + 3] = 0.0f;
    }
}

// Reads three means and three factors; the fourth lane of each pixel is a plain 0 and is not
// normalised. The 24-byte load takes just the 8 pixels of the step, so nothing past the source is
// read.
void KVXImageRgbToFloatC4Unit(const uint8_t* source, float* dest, const float* mean, const float* normal,
                              size_t count) {
    const float32x4_t zero = vdupq_n_f32(0.0f);
    float32x4_t m[3], n[3];
    #pragma GCC unroll 4
    for (int c = 0; c < 3; ++c) {
        m[c] = vdupq_n_f32(mean[c]);
        n[c] = vdupq_n_f32(normal[c]);
    }
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8x8x3_t s = vld3_u8(source + 3 * i);
        float32x4_t lo[3], hi[3];
        #pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) {
            const uint16x8_t wide = vmovl_u8(s.val[c]);
            lo[c] = normalize(vcvtq_f32_u32(vmovl_u16(vget_low_u16(wide))), m[c], n[c]);
            hi[c] = normalize(vcvtq_f32_u32(vmovl_u16(vget_high_u16(wide))), m[c], n[c]);
        }
        float32x4x4_t a = {{lo[0], lo[1], lo[2], zero}};
        float32x4x4_t b = {{hi[0], hi[1], hi[2], zero}};
        vst4q_f32(dest + 4 * i, a);
        vst4q_f32(dest + 4 * i + 16, b);
    }
    // Up to 7 pixels remain. Source advances by 3 and dest by 4 per pixel, so the two offsets are
    // scaled separately.
    for (; i < count; ++i) {
        #pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) {
            dest[4 * i + c] = ((float)source[3 * i + c] - mean[c]) * normal[c];
        }
        dest[4 * i + 3] = 0.0f;
    }
}

} // namespace VostraKVX

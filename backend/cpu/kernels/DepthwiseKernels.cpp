/*
 * Builds the float depthwise kernels once over PlainOps and, on AArch64, again over FusedOps with
 * names ending in Fused. Between the two builds stand explicit specialisations for FusedOps: the
 * Winograd source and multiply stages, a 3x3 stride-2 line and one small-depth block. The generic
 * templates reach them by normal template selection and still serve the other shapes. winoSource
 * hands 16-float tiles to winoMultiply, so both stages must keep the same tile layout. The
 * stride-2 code runs from line or lineBiasClamp through lines3x3Stride2 and block3x3Stride2 to
 * row3x3Stride2.
 */
#include "backend/cpu/kernels/DepthwiseKernels.hpp"

#include <float.h>
#include "backend/cpu/kernels/DepthwiseKernelImpl.hpp"

namespace VostraKVX {

KVX_DEPTHWISE_KERNELS(PlainOps, , 16)

#if defined(__aarch64__)
// Hand-written Advanced SIMD for the hot shapes of the fused set: whole C4
// tiles move with one multi-register load or store.
namespace DepthwiseImpl {

// Four outputs x four groups of three channels (the first layer of an image
// network): per window position 4 pixel and 6 weight loads feed 48
// multiply-adds into accumulators v16-v31 (group g, output n: v16 + 4 g + n);
// each adds its channels in order, as the generic kernel.
template <>
inline __attribute__((always_inline)) void smallDepthBlock<FusedOps, 4, 4, 3>(float* dst, const float* src,
                                                                             const float* weight,
                                                                             const SmallDepthConvParam& p) {
    // Steps arrive in floats, but the assembly adds them to byte addresses, hence the sizeof
    // factors.
    const size_t sw = p.srcWStep * sizeof(float), bb = p.bBlock * sizeof(float);
    const size_t dx = p.dilateXStep * sizeof(float), dy = p.dilateYStep * sizeof(float);
    // A kernel position takes 3 channels x 8 weights = 24 floats, the 96 bytes that x10 moves per
    // column. A row step uses the full kernelX, so kernelX 3 gives 288 bytes even when fw is
    // smaller.
    const size_t wy = p.kernelX * 24 * sizeof(float), gs = p.dstGroupStride * sizeof(float);
    size_t fh = p.fh;
    // Label 1 loops over window rows and label 2 over columns, with x9 on the pixels, x10 on the
    // weights and x11 counting columns. The two cbz tests come first because the loops test at the
    // bottom, where a zero count would wrap round; an empty window thus stores the clamped bias.
    // x12 reaches pixels 2 and 3, then the second packed weight block. After label 4 the bias is
    // scaled by post[1], then add, fmax and fmin follow in smallDepthStore's order, and each
    // group's 16 floats go out at dstGroupStride.
    asm volatile(
        "movi v16.4s, #0\n movi v17.4s, #0\n movi v18.4s, #0\n movi v19.4s, #0\n"
        "movi v20.4s, #0\n movi v21.4s, #0\n movi v22.4s, #0\n movi v23.4s, #0\n"
        "movi v24.4s, #0\n movi v25.4s, #0\n movi v26.4s, #0\n movi v27.4s, #0\n"
        "movi v28.4s, #0\n movi v29.4s, #0\n movi v30.4s, #0\n movi v31.4s, #0\n"
        "cbz %[fh], 4f\n"
        "1:\n"
        "mov x9, %[s]\n mov x10, %[w]\n mov x11, %[fw]\n"
        "cbz x11, 3f\n"
        "2:\n"
        "ldr q0, [x9]\n ldr q1, [x9, %[sw]]\n"
        "add x12, x9, %[sw], lsl #1\n"
        "ldr q2, [x12]\n ldr q3, [x12, %[sw]]\n"
        "ld1 {v4.4s, v5.4s, v6.4s, v7.4s}, [x10]\n ldp q8, q9, [x10, #64]\n"
        "add x12, x10, %[bb]\n"
        "ld1 {v10.4s, v11.4s, v12.4s, v13.4s}, [x12]\n ldp q14, q15, [x12, #64]\n"
        "fmla v16.4s, v4.4s, v0.s[0]\n fmla v20.4s, v5.4s, v0.s[0]\n fmla v24.4s, v10.4s, v0.s[0]\n fmla v28.4s, v11.4s, v0.s[0]\n"
        "fmla v17.4s, v4.4s, v1.s[0]\n fmla v21.4s, v5.4s, v1.s[0]\n fmla v25.4s, v10.4s, v1.s[0]\n fmla v29.4s, v11.4s, v1.s[0]\n"
        "fmla v18.4s, v4.4s, v2.s[0]\n fmla v22.4s, v5.4s, v2.s[0]\n fmla v26.4s, v10.4s, v2.s[0]\n fmla v30.4s, v11.4s, v2.s[0]\n"
        "fmla v19.4s, v4.4s, v3.s[0]\n fmla v23.4s, v5.4s, v3.s[0]\n fmla v27.4s, v10.4s, v3.s[0]\n fmla v31.4s, v11.4s, v3.s[0]\n"
        "fmla v16.4s, v6.4s, v0.s[1]\n fmla v20.4s, v7.4s, v0.s[1]\n fmla v24.4s, v12.4s, v0.s[1]\n fmla v28.4s, v13.4s, v0.s[1]\n"
        "fmla v17.4s, v6.4s, v1.s[1]\n fmla v21.4s, v7.4s, v1.s[1]\n fmla v25.4s, v12.4s, v1.s[1]\n fmla v29.4s, v13.4s, v1.s[1]\n"
        "fmla v18.4s, v6.4s, v2.s[1]\n fmla v22.4s, v7.4s, v2.s[1]\n fmla v26.4s, v12.4s, v2.s[1]\n fmla v30.4s, v13.4s, v2.s[1]\n"
        "fmla v19.4s, v6.4s, v3.s[1]\n fmla v23.4s, v7.4s, v3.s[1]\n fmla v27.4s, v12.4s, v3.s[1]\n fmla v31.4s, v13.4s, v3.s[1]\n"
        "fmla v16.4s, v8.4s, v0.s[2]\n fmla v20.4s, v9.4s, v0.s[2]\n fmla v24.4s, v14.4s, v0.s[2]\n fmla v28.4s, v15.4s, v0.s[2]\n"
        "fmla v17.4s, v8.4s, v1.s[2]\n fmla v21.4s, v9.4s, v1.s[2]\n fmla v25.4s, v14.4s, v1.s[2]\n fmla v29.4s, v15.4s, v1.s[2]\n"
        "fmla v18.4s, v8.4s, v2.s[2]\n fmla v22.4s, v9.4s, v2.s[2]\n fmla v26.4s, v14.4s, v2.s[2]\n fmla v30.4s, v15.4s, v2.s[2]\n"
        "fmla v19.4s, v8.4s, v3.s[2]\n fmla v23.4s, v9.4s, v3.s[2]\n fmla v27.4s, v14.4s, v3.s[2]\n fmla v31.4s, v15.4s, v3.s[2]\n"
        "add x9, x9, %[dx]\n add x10, x10, #96\n"
        "subs x11, x11, #1\n b.ne 2b\n"
        "3:\n"
        "add %[s], %[s], %[dy]\n add %[w], %[w], %[wy]\n"
        "subs %[fh], %[fh], #1\n b.ne 1b\n"
        "4:\n"
        "ld1r {v4.4s}, [%[post]]\n"
        "ld1r {v5.4s}, [%[lo]]\n ld1r {v6.4s}, [%[hi]]\n"
        "ld1 {v0.4s, v1.4s, v2.4s, v3.4s}, [%[bias]]\n"
        "fmul v0.4s, v0.4s, v4.4s\n fmul v1.4s, v1.4s, v4.4s\n fmul v2.4s, v2.4s, v4.4s\n fmul v3.4s, v3.4s, v4.4s\n"
        "fadd v16.4s, v16.4s, v0.4s\n fadd v17.4s, v17.4s, v0.4s\n fadd v18.4s, v18.4s, v0.4s\n fadd v19.4s, v19.4s, v0.4s\n"
        "fadd v20.4s, v20.4s, v1.4s\n fadd v21.4s, v21.4s, v1.4s\n fadd v22.4s, v22.4s, v1.4s\n fadd v23.4s, v23.4s, v1.4s\n"
        "fadd v24.4s, v24.4s, v2.4s\n fadd v25.4s, v25.4s, v2.4s\n fadd v26.4s, v26.4s, v2.4s\n fadd v27.4s, v27.4s, v2.4s\n"
        "fadd v28.4s, v28.4s, v3.4s\n fadd v29.4s, v29.4s, v3.4s\n fadd v30.4s, v30.4s, v3.4s\n fadd v31.4s, v31.4s, v3.4s\n"
        "fmax v16.4s, v16.4s, v5.4s\n fmax v17.4s, v17.4s, v5.4s\n fmax v18.4s, v18.4s, v5.4s\n fmax v19.4s, v19.4s, v5.4s\n"
        "fmax v20.4s, v20.4s, v5.4s\n fmax v21.4s, v21.4s, v5.4s\n fmax v22.4s, v22.4s, v5.4s\n fmax v23.4s, v23.4s, v5.4s\n"
        "fmax v24.4s, v24.4s, v5.4s\n fmax v25.4s, v25.4s, v5.4s\n fmax v26.4s, v26.4s, v5.4s\n fmax v27.4s, v27.4s, v5.4s\n"
        "fmax v28.4s, v28.4s, v5.4s\n fmax v29.4s, v29.4s, v5.4s\n fmax v30.4s, v30.4s, v5.4s\n fmax v31.4s, v31.4s, v5.4s\n"
        "fmin v16.4s, v16.4s, v6.4s\n fmin v17.4s, v17.4s, v6.4s\n fmin v18.4s, v18.4s, v6.4s\n fmin v19.4s, v19.4s, v6.4s\n"
        "fmin v20.4s, v20.4s, v6.4s\n fmin v21.4s, v21.4s, v6.4s\n fmin v22.4s, v22.4s, v6.4s\n fmin v23.4s, v23.4s, v6.4s\n"
        "fmin v24.4s, v24.4s, v6.4s\n fmin v25.4s, v25.4s, v6.4s\n fmin v26.4s, v26.4s, v6.4s\n fmin v27.4s, v27.4s, v6.4s\n"
        "fmin v28.4s, v28.4s, v6.4s\n fmin v29.4s, v29.4s, v6.4s\n fmin v30.4s, v30.4s, v6.4s\n fmin v31.4s, v31.4s, v6.4s\n"
        "st1 {v16.4s, v17.4s, v18.4s, v19.4s}, [%[d]]\n add %[d], %[d], %[gs]\n"
        "st1 {v20.4s, v21.4s, v22.4s, v23.4s}, [%[d]]\n add %[d], %[d], %[gs]\n"
        "st1 {v24.4s, v25.4s, v26.4s, v27.4s}, [%[d]]\n add %[d], %[d], %[gs]\n"
        "st1 {v28.4s, v29.4s, v30.4s, v31.4s}, [%[d]]\n add %[d], %[d], %[gs]\n"
        : [s] "+r"(src), [w] "+r"(weight), [fh] "+r"(fh), [d] "+r"(dst)
        : [fw] "r"(p.fw), [sw] "r"(sw), [bb] "r"(bb), [dx] "r"(dx), [dy] "r"(dy), [wy] "r"(wy), [gs] "r"(gs),
          [post] "r"(p.post + 1), [lo] "r"(p.post + 2), [hi] "r"(p.post + 3), [bias] "r"(p.bias)
        : "x9", "x10", "x11", "x12", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "memory", "cc");
}

KVX_VEC_INLINE void winoTile(float* dst, float32x4_t x0, float32x4_t x1, float32x4_t x2, float32x4_t x3) {
    vst1q_f32_x4(dst, (float32x4x4_t{{vsubq_f32(x0, x2), vaddq_f32(x1, x2), vsubq_f32(x2, x1), vsubq_f32(x3, x1)}}));
}

// Same tile layout as the generic template, but two tiles per pass, which need just four new
// pixels. The zero-count exit again protects the two-pixel load that precedes the loop.
template <>
inline __attribute__((always_inline)) void winoSourceUnit<FusedOps>(const float* src, float* dst, size_t count) {
    if (count == 0) {
        return;
    }
    float32x4x2_t head = vld1q_f32_x2(src);
    float32x4_t x0 = head.val[0], x1 = head.val[1];
    size_t t = 0;
    // Two tiles per step: the four new pixels come with one load.
    for (; t + 2 <= count; t += 2) {
        // Pixels 2t + 2 to 2t + 5. Tile t combines the carried x0 and x1 with the first two, and
        // tile t + 1 uses these four alone. At t = 0 the tiles cover pixels 0-3 and 2-5.
        const float32x4x4_t next = vld1q_f32_x4(src + 8 * t + 8);
        float32x4x4_t m;
        m.val[0] = vsubq_f32(x0, next.val[0]);
        m.val[1] = vaddq_f32(x1, next.val[0]);
        m.val[2] = vsubq_f32(next.val[0], x1);
        m.val[3] = vsubq_f32(next.val[1], x1);
        vst1q_f32_x4(dst + 16 * t, m);
        m.val[0] = vsubq_f32(next.val[0], next.val[2]);
        m.val[1] = vaddq_f32(next.val[1], next.val[2]);
        m.val[2] = vsubq_f32(next.val[2], next.val[1]);
        m.val[3] = vsubq_f32(next.val[3], next.val[1]);
        vst1q_f32_x4(dst + 16 * t + 16, m);
        x0 = next.val[2];
        x1 = next.val[3];
    }
    if (t < count) {
        // With an odd count one tile remains and needs two new pixels. A four-pixel load would
        // read past the 2 count + 2 pixels that the tiles cover: for count 3 this loads pixels 6
        // and 7, the last two.
        const float32x4x2_t next = vld1q_f32_x2(src + 8 * t + 8);
        float32x4x4_t m;
        m.val[0] = vsubq_f32(x0, next.val[0]);
        m.val[1] = vaddq_f32(x1, next.val[0]);
        m.val[2] = vsubq_f32(next.val[0], x1);
        m.val[3] = vsubq_f32(next.val[1], x1);
        vst1q_f32_x4(dst + 16 * t, m);
    }
}

// A bounds-checked tile: the row ends of the usual pads (one pixel before the
// row, one or two after it) load the pixels that exist in one go and take
// zero vectors for the others, as the gathered scratch does.
KVX_VEC_INLINE void winoSourceEnd(const float* src, float* dst, int t, int width, int pad) {
    const int first = 2 * t - pad;
    const float32x4_t zero = vdupq_n_f32(0.0f);
    float* d = dst + 16 * t;
    // Pixel -1 is missing, and the three-vector load needs pixels 0 to 2, hence width >= 3. This
    // is tile 0 at pad 1.
    if (first == -1 && width >= 3) {
        const float32x4x3_t x = vld1q_f32_x3(src);
        winoTile(d, zero, x.val[0], x.val[1], x.val[2]);
    } else if (first >= 0 && first + 3 == width) {
        // Exactly three pixels remain and the fourth is past the end. Width 8 with pad 1 gets here
        // at t = 3: first = 5, so pixels 5, 6 and 7 are loaded.
        const float32x4x3_t x = vld1q_f32_x3(src + 4 * first);
        winoTile(d, x.val[0], x.val[1], x.val[2], zero);
    } else if (first >= 0 && first + 2 == width) {
        const float32x4x2_t x = vld1q_f32_x2(src + 4 * first);
        winoTile(d, x.val[0], x.val[1], zero, zero);
    } else if (first >= 0 && first + 4 <= width) {
        const float32x4x4_t x = vld1q_f32_x4(src + 4 * first);
        winoTile(d, x.val[0], x.val[1], x.val[2], x.val[3]);
    } else {
        // What is left, such as wider pads, very short rows or a single remaining pixel, is tested
        // pixel by pixel in the generic version.
        winoSourceChecked<FusedOps>(src, dst, t, width, pad);
    }
}

template <>
inline __attribute__((always_inline)) void winoSource<FusedOps>(const float* src, float* dst, int end, int width,
                                                                int pad, int count, int start) {
    for (int t = 0; t < count; ++t) {
        winoSourceEnd(src, dst, t, width, pad);
    }
    if (start > count) {
        winoSourceUnit<FusedOps>(src + 4 * (2 * count - pad), dst + 16 * count, (size_t)(start - count));
    }
    for (int t = start; t < end; ++t) {
        winoSourceEnd(src, dst, t, width, pad);
    }
}

// s_p = sum over rows of m_p w_rp; out0 = s0 + s1 + s2 + b, out1 = s1 - s2 + s3 + b.
#define KVX_WINO3_TILE(i, out0, out1)                                                                              \
    float32x4x4_t a = vld1q_f32_x4(r0 + 16 * (i));                                                                \
    float32x4x4_t c = vld1q_f32_x4(r1 + 16 * (i));                                                                \
    float32x4x4_t e = vld1q_f32_x4(r2 + 16 * (i));                                                                \
    float32x4_t s0 = vfmaq_f32(vfmaq_f32(vmulq_f32(a.val[0], w0.val[0]), c.val[0], w1.val[0]), e.val[0], w2.val[0]); \
    float32x4_t s1 = vfmaq_f32(vfmaq_f32(vmulq_f32(a.val[1], w0.val[1]), c.val[1], w1.val[1]), e.val[1], w2.val[1]); \
    float32x4_t s2 = vfmaq_f32(vfmaq_f32(vmulq_f32(a.val[2], w0.val[2]), c.val[2], w1.val[2]), e.val[2], w2.val[2]); \
    float32x4_t s3 = vfmaq_f32(vfmaq_f32(vmulq_f32(a.val[3], w0.val[3]), c.val[3], w1.val[3]), e.val[3], w2.val[3]); \
    float32x4_t out0 = vaddq_f32(vaddq_f32(vaddq_f32(s0, s1), s2), b);                                           \
    float32x4_t out1 = vaddq_f32(vaddq_f32(vsubq_f32(s1, s2), s3), b)

template <>
inline __attribute__((always_inline)) void winoMultiply<FusedOps, 3>(const float* const* rows, const float* weight,
                                                                     float* dst, size_t width, const float* bias,
                                                                     const float* post) {
    // Plain loads: multi-register ones would pin the weights to fixed registers.
    float32x4x4_t w0, w1, w2;
    for (int p = 0; p < 4; ++p) {
        w0.val[p] = vld1q_f32(weight + 4 * p);
        w1.val[p] = vld1q_f32(weight + 16 + 4 * p);
        w2.val[p] = vld1q_f32(weight + 32 + 4 * p);
    }
    const float32x4_t b = vld1q_f32(bias);
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const size_t tiles = width / 2;
    // Without a clamp (no fused activation) the bounds are left out.
    if (post[2] == -FLT_MAX && post[3] == FLT_MAX) {
        // Finite sums already lie between -FLT_MAX and FLT_MAX, so leaving out the clamp does not
        // change them. The test is for these exact values; any other pair of bounds takes the
        // clamped loop.
        for (size_t i = 0; i < tiles; ++i) {
            // The macro declares a, c, e, s0 to s3 and the two outputs in the loop body and uses
            // r0 to r2, w0 to w2 and b by name, so it can be expanded just once per scope and
            // those names must not change alone.
            KVX_WINO3_TILE(i, out0, out1);
            vst1q_f32_x2(dst + 8 * i, (float32x4x2_t{{out0, out1}}));
        }
    } else {
        const float32x4_t lower = vdupq_n_f32(post[2]), upper = vdupq_n_f32(post[3]);
        for (size_t i = 0; i < tiles; ++i) {
            KVX_WINO3_TILE(i, out0, out1);
            float32x4x2_t o = {{vmaxq_f32(vminq_f32(out0, upper), lower), vmaxq_f32(vminq_f32(out1, upper), lower)}};
            vst1q_f32_x2(dst + 8 * i, o);
        }
    }
    // The last output of an odd row. Point 3 contributes to out1 alone, so three points suffice,
    // and the single-vector store stays inside the row: width 7 has tiles = 3, reads from float 48
    // and writes dst + 24 to dst + 27. The clamp is applied here whatever the bounds are.
    if (width % 2 != 0) {
        const size_t i = tiles;
        float32x4_t s[3];
        for (int p = 0; p < 3; ++p) {
            s[p] = vfmaq_f32(vfmaq_f32(vmulq_f32(vld1q_f32(r0 + 16 * i + 4 * p), w0.val[p]),
                                       vld1q_f32(r1 + 16 * i + 4 * p), w1.val[p]),
                             vld1q_f32(r2 + 16 * i + 4 * p), w2.val[p]);
        }
        float32x4_t out0 = vaddq_f32(vaddq_f32(vaddq_f32(s[0], s[1]), s[2]), b);
        vst1q_f32(dst + 8 * i, vmaxq_f32(vminq_f32(out0, vdupq_n_f32(post[3])), vdupq_n_f32(post[2])));
    }
}
#undef KVX_WINO3_TILE

// The two-row case (the first and last output rows of a pad-1 plane).
template <>
inline __attribute__((always_inline)) void winoMultiply<FusedOps, 2>(const float* const* rows, const float* weight,
                                                                     float* dst, size_t width, const float* bias,
                                                                     const float* post) {
    // rows[0] and rows[1] pair with the weights at 0 and 16 floats. The kernel row that falls
    // outside the plane is dropped by the weight pointer passed in; at the top edge this must
    // start at the second kernel row.
    float32x4x4_t w0, w1;
    for (int p = 0; p < 4; ++p) {
        w0.val[p] = vld1q_f32(weight + 4 * p);
        w1.val[p] = vld1q_f32(weight + 16 + 4 * p);
    }
    const float32x4_t b = vld1q_f32(bias);
    const float32x4_t lower = vdupq_n_f32(post[2]), upper = vdupq_n_f32(post[3]);
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const size_t tiles = width / 2;
    for (size_t i = 0; i < tiles; ++i) {
        const float32x4x4_t a = vld1q_f32_x4(r0 + 16 * i);
        const float32x4x4_t c = vld1q_f32_x4(r1 + 16 * i);
        const float32x4_t s0 = vfmaq_f32(vmulq_f32(a.val[0], w0.val[0]), c.val[0], w1.val[0]);
        const float32x4_t s1 = vfmaq_f32(vmulq_f32(a.val[1], w0.val[1]), c.val[1], w1.val[1]);
        const float32x4_t s2 = vfmaq_f32(vmulq_f32(a.val[2], w0.val[2]), c.val[2], w1.val[2]);
        const float32x4_t s3 = vfmaq_f32(vmulq_f32(a.val[3], w0.val[3]), c.val[3], w1.val[3]);
        const float32x4_t out0 = vaddq_f32(vaddq_f32(vaddq_f32(s0, s1), s2), b);
        const float32x4_t out1 = vaddq_f32(vaddq_f32(vsubq_f32(s1, s2), s3), b);
        vst1q_f32_x2(dst + 8 * i, (float32x4x2_t{{vmaxq_f32(vminq_f32(out0, upper), lower),
                                                   vmaxq_f32(vminq_f32(out1, upper), lower)}}));
    }
    if (width % 2 != 0) {
        float32x4_t s[3];
        for (int p = 0; p < 3; ++p) {
            s[p] = vfmaq_f32(vmulq_f32(vld1q_f32(r0 + 16 * tiles + 4 * p), w0.val[p]), vld1q_f32(r1 + 16 * tiles + 4 * p),
                             w1.val[p]);
        }
        const float32x4_t out0 = vaddq_f32(vaddq_f32(vaddq_f32(s[0], s[1]), s[2]), b);
        vst1q_f32(dst + 8 * tiles, vmaxq_f32(vminq_f32(out0, upper), lower));
    }
}

// One kernel row of N outputs at stride 2: each input pixel is loaded once
// and streamed through the three kernel columns (the last pixel of an
// output's window is the first of the next), so few registers stay live.
template <int N, bool FIRST>
KVX_VEC_INLINE void row3x3Stride2(float32x4_t* acc, const float* row, const float32x4_t* w) {
    // N outputs read 2N + 1 pixels, so a block of 8 needs 17 from each row. The steps of 4 and 8
    // floats below are fixed, which is why is3x3Stride2 must have accepted the shape first.
    float32x4_t first = vld1q_f32(row);
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
        // Output n covers pixels 2n, 2n + 1 and 2n + 2; for n = 1 these are floats 8, 12 and 16,
        // and the one at 8 is already in first.
        const float32x4_t middle = vld1q_f32(row + 8 * n + 4);
        const float32x4_t last = vld1q_f32(row + 8 * n + 8);
        // The FIRST row starts each sum with a multiply and does not read acc, which the caller
        // leaves uninitialised.
        float32x4_t v = FIRST ? vmulq_f32(first, w[0]) : vfmaq_f32(acc[n], first, w[0]);
        v = vfmaq_f32(v, middle, w[1]);
        acc[n] = vfmaq_f32(v, last, w[2]);
        first = last;
    }
}

// Bias and clamp of the generic pass (add, max, min) applied before the store.
struct Stride2Post {
    // bias is already multiplied by post[1]; lower and upper hold post[2] and post[3] in each
    // lane. Blocks built with BIAS false do not read them.
    float32x4_t bias, lower, upper;
};

template <int N, bool BIAS>
KVX_VEC_INLINE void block3x3Stride2(float* dst, const float* src, const float32x4_t* w, size_t dilateYStep,
                                    const Stride2Post& post) {
    float32x4_t acc[N];
    // This call must come first, as it is the one that writes acc without reading it. Each kernel
    // row has three weight vectors, hence w, w + 3 and w + 6.
    row3x3Stride2<N, true>(acc, src, w);
    row3x3Stride2<N, false>(acc, src + dilateYStep, w + 3);
    row3x3Stride2<N, false>(acc, src + 2 * dilateYStep, w + 6);
    if (BIAS) {
#pragma GCC unroll 16
        for (int n = 0; n < N; ++n) {
            acc[n] = vminq_f32(vmaxq_f32(vaddq_f32(acc[n], post.bias), post.lower), post.upper);
        }
    }
#pragma GCC unroll 16
    // Sums leave in groups of four, then a pair or a single one. A remainder of three has no
    // store, so N must be a size such as the 8, 4, 2 and 1 that lines3x3Stride2 uses.
    for (int n = 0; n + 4 <= N; n += 4) {
        vst1q_f32_x4(dst + 4 * n, (float32x4x4_t{{acc[n], acc[n + 1], acc[n + 2], acc[n + 3]}}));
    }
    if (N % 4 == 2) {
        vst1q_f32_x2(dst + 4 * (N - 2), (float32x4x2_t{{acc[N - 2], acc[N - 1]}}));
    } else if (N % 4 == 1) {
        vst1q_f32(dst + 4 * (N - 1), acc[N - 1]);
    }
}

// Lines of a 3x3 stride-2 depthwise interior; the nine weight vectors stay
// in registers for all of them.
template <bool BIAS>
KVX_VEC_INLINE void lines3x3Stride2(float* dst, const float* src, const float* weight, size_t width,
                                    size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep,
                                    const Stride2Post& post) {
    // With blocks of eight there are 9 weights, 8 sums, 3 moving pixels and 3 bias and bound
    // vectors, 23 in all, which fit the 32 vector registers of AArch64.
    float32x4_t w[9];
#pragma GCC unroll 9
    for (int k = 0; k < 9; ++k) {
        w[k] = vld1q_f32(weight + 4 * k);
    }
    for (size_t l = 0; l < height; ++l) {
        float* d = dst + l * dstHStep;
        const float* s = src + l * srcHStep;
        size_t o = 0;
        // An output advances dst by 4 floats and src by 8, two pixels. After this loop fewer than
        // eight remain, so each smaller size runs at most once: width 15 becomes 8 + 4 + 2 + 1.
        for (; o + 8 <= width; o += 8) {
            block3x3Stride2<8, BIAS>(d + 4 * o, s + 8 * o, w, dilateYStep, post);
        }
        if (o + 4 <= width) {
            block3x3Stride2<4, BIAS>(d + 4 * o, s + 8 * o, w, dilateYStep, post);
            o += 4;
        }
        if (o + 2 <= width) {
            block3x3Stride2<2, BIAS>(d + 4 * o, s + 8 * o, w, dilateYStep, post);
            o += 2;
        }
        if (o < width) {
            block3x3Stride2<1, BIAS>(d + 4 * o, s + 8 * o, w, dilateYStep, post);
        }
    }
}

// Accepts a step of 8 floats, two pixels, between outputs and adjacent taps within a row, the
// distances row3x3Stride2 has built in. Vertical dilation is not tested because dilateYStep is
// passed through to the block.
KVX_VEC_INLINE bool is3x3Stride2(size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep) {
    return fw == 3 && fh == 3 && srcWStep == 8 && dilateXStep == 4;
}

template <>
inline __attribute__((always_inline)) void line<FusedOps, 16>(float* dst, const float* src, const float* weight,
                                                              size_t width, size_t srcWStep, size_t fw, size_t fh,
                                                              size_t dilateXStep, size_t dilateYStep, size_t height,
                                                              size_t srcHStep, size_t dstHStep) {
    if (is3x3Stride2(srcWStep, fw, fh, dilateXStep)) {
        // The zeroed Stride2Post merely fills the parameter; with BIAS false it is not read.
        lines3x3Stride2<false>(dst, src, weight, width, dilateYStep, height, srcHStep, dstHStep, Stride2Post());
        return;
    }
    lineGeneric<FusedOps, 16>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
                              dstHStep);
}

template <>
inline __attribute__((always_inline)) void lineBiasClamp<FusedOps, 16>(
    float* dst, const float* src, const float* weight, size_t width, size_t srcWStep, size_t fw, size_t fh,
    size_t dilateXStep, size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep, const float* bias,
    const float* post) {
    if (is3x3Stride2(srcWStep, fw, fh, dilateXStep)) {
        const Stride2Post p = {vmulq_n_f32(vld1q_f32(bias), post[1]), vdupq_n_f32(post[2]), vdupq_n_f32(post[3])};
        // Bias and clamp happen in registers before the store, so each output is written once and
        // not read back.
        lines3x3Stride2<true>(dst, src, weight, width, dilateYStep, height, srcHStep, dstHStep, p);
        return;
    }
    line<FusedOps, 16>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
                       dstHStep);
    biasClampLines<FusedOps>(dst, width, height, dstHStep, bias, post);
}

} // namespace DepthwiseImpl

// This must follow the specialisations: C++ requires an explicit specialisation to be declared
// before the first use that would instantiate the template. The width 16 matters as well, since
// line and lineBiasClamp are specialised for 16 and another value would silently select the
// generic versions.
KVX_DEPTHWISE_KERNELS(FusedOps, Fused, 16)
#endif

} // namespace VostraKVX

// The 12 x 8 float tile with fused multiply-add on Advanced SIMD: 24 vector
// accumulators (12 columns x 2 groups of 4 channels), A read as 3 vectors per
// depth step and multiplied by lane, depth unrolled by 2. The blocked form
// reads A in place, one vector per column holding 4 depth steps.
#include "backend/cpu/kernels/MatMulKernels.hpp"

#if !defined(__aarch64__)
#error "MatMulTile_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {
namespace {

// Column base + i is multiplied by lane i of a, so one vector of A feeds four columns. The lane
// index has to be a compile-time constant, which is why the four lines are written out instead of
// looped. The macro expands to four separate statements and leaves the last semicolon to the
// caller, so a conditional use needs braces around it.
#define KVX_LANE4(acc, w, a, base)                                     \
    acc[base + 0] = vfmaq_laneq_f32(acc[base + 0], w, a, 0);           \
    acc[base + 1] = vfmaq_laneq_f32(acc[base + 1], w, a, 1);           \
    acc[base + 2] = vfmaq_laneq_f32(acc[base + 2], w, a, 2);           \
    acc[base + 3] = vfmaq_laneq_f32(acc[base + 3], w, a, 3)

// One depth step of COLS columns against one or two groups.
template <int COLS, bool PAIR>
inline __attribute__((always_inline)) void step(float32x4_t* acc0, float32x4_t* acc1, const float* a,
                                                const float* b) {
    // A depth step of B is 8 floats: the weights of channels 0-3, then those of channels 4-7. Each
    // accumulator holds the 4 channels of one column, so a whole weight vector is scaled by a
    // single value of A.
    float32x4_t w0 = vld1q_f32(b);
    // Without PAIR, w1 is only a placeholder that no multiply-add uses, and the upper 4 floats of
    // the step are not read.
    float32x4_t w1 = PAIR ? vld1q_f32(b + 4) : w0;
    // A single column reads exactly one float of A. The vector load below would take four, and the
    // three beyond this column do not belong to it. The tests on COLS and PAIR are constant in
    // each instantiation, but they are plain ifs, so both branches must still compile for every
    // COLS.
    if (COLS == 1) {
        acc0[0] = vfmaq_n_f32(acc0[0], w0, a[0]);
        if (PAIR) {
            acc1[0] = vfmaq_n_f32(acc1[0], w1, a[0]);
        }
        return;
    }
    float32x4_t a0 = vld1q_f32(a);
    KVX_LANE4(acc0, w0, a0, 0);
    if (PAIR) {
        KVX_LANE4(acc1, w1, a0, 0);
    }
    // The widths in use are 1, 4, 8 and 12, so each further vector of A adds exactly four columns:
    // columns 4-7 here and columns 8-11 below. Another width, such as 6, would leave its last
    // columns without any products.
    if (COLS >= 8) {
        float32x4_t a1 = vld1q_f32(a + 4);
        KVX_LANE4(acc0, w0, a1, 4);
        if (PAIR) {
            KVX_LANE4(acc1, w1, a1, 4);
        }
    }
    if (COLS >= 12) {
        float32x4_t a2 = vld1q_f32(a + 8);
        KVX_LANE4(acc0, w0, a2, 8);
        if (PAIR) {
            KVX_LANE4(acc1, w1, a2, 8);
        }
    }
}

// One depth step of the full tile: 12 floats of A, 8 of B, 24 multiply-adds.
#define KVX_TILE_STEP \
        "ld1 {v0.4s, v1.4s, v2.4s}, [%[a]], #48\n" \
        "ld1 {v3.4s, v4.4s}, [%[b]], #32\n" \
        "fmla v8.4s, v3.4s, v0.s[0]\n fmla v9.4s, v3.4s, v0.s[1]\n" \
        "fmla v10.4s, v3.4s, v0.s[2]\n fmla v11.4s, v3.4s, v0.s[3]\n" \
        "fmla v20.4s, v4.4s, v0.s[0]\n fmla v21.4s, v4.4s, v0.s[1]\n" \
        "fmla v22.4s, v4.4s, v0.s[2]\n fmla v23.4s, v4.4s, v0.s[3]\n" \
        "fmla v12.4s, v3.4s, v1.s[0]\n fmla v13.4s, v3.4s, v1.s[1]\n" \
        "fmla v14.4s, v3.4s, v1.s[2]\n fmla v15.4s, v3.4s, v1.s[3]\n" \
        "fmla v24.4s, v4.4s, v1.s[0]\n fmla v25.4s, v4.4s, v1.s[1]\n" \
        "fmla v26.4s, v4.4s, v1.s[2]\n fmla v27.4s, v4.4s, v1.s[3]\n" \
        "fmla v16.4s, v3.4s, v2.s[0]\n fmla v17.4s, v3.4s, v2.s[1]\n" \
        "fmla v18.4s, v3.4s, v2.s[2]\n fmla v19.4s, v3.4s, v2.s[3]\n" \
        "fmla v28.4s, v4.4s, v2.s[0]\n fmla v29.4s, v4.4s, v2.s[1]\n" \
        "fmla v30.4s, v4.4s, v2.s[2]\n fmla v31.4s, v4.4s, v2.s[3]\n"

// The full tile of two groups: accumulators v8-v19 (channels 0-3) and v20-v31
// (channels 4-7) for columns 0-11 stay in registers across the depth loop,
// which reads 12 floats of A and 8 of B per step with two loads.
void fullPair(float* C, const float* A, const float* b, size_t l, size_t cStrideBytes, const float* post,
              const float* bias) {
    // The stride arrives in bytes, hence the cast to char*. The second output group needs a
    // pointer of its own because the stores advance both pointers.
    float* C1 = (float*)((char*)C + cStrideBytes);
    // With l = 5 the low bit is set, so one step runs, l becomes 4 and the loop runs twice; with l
    // = 1 the single step goes straight to label 2. With l = 0 the zeroed accumulators still pass
    // through bias, clamp and store. A null post jumps to label 3 before bias is read. Otherwise
    // x9 walks post[1], post[2] and post[3] into v5, v6 and v7, and v0-v1 are reused for the bias
    // once the depth loop is done. The memory clobber is needed because the buffers are reached
    // only through pointer operands.
    asm volatile(
        "movi v8.4s, #0\n movi v9.4s, #0\n movi v10.4s, #0\n movi v11.4s, #0\n"
        "movi v12.4s, #0\n movi v13.4s, #0\n movi v14.4s, #0\n movi v15.4s, #0\n"
        "movi v16.4s, #0\n movi v17.4s, #0\n movi v18.4s, #0\n movi v19.4s, #0\n"
        "movi v20.4s, #0\n movi v21.4s, #0\n movi v22.4s, #0\n movi v23.4s, #0\n"
        "movi v24.4s, #0\n movi v25.4s, #0\n movi v26.4s, #0\n movi v27.4s, #0\n"
        "movi v28.4s, #0\n movi v29.4s, #0\n movi v30.4s, #0\n movi v31.4s, #0\n"
        "cbz %[l], 2f\n"
        // An odd depth takes one step first; the loop then runs two steps per
        // branch. Every accumulator still adds the depths in order.
        "tbz %[l], #0, 1f\n"
        KVX_TILE_STEP
        "subs %[l], %[l], #1\n"
        "b.eq 2f\n"
        "1:\n"
        KVX_TILE_STEP
        KVX_TILE_STEP
        "subs %[l], %[l], #2\n"
        "b.ne 1b\n"
        "2:\n"
        "cbz %[post], 3f\n"
        "add x9, %[post], #4\n"
        "ld1r {v5.4s}, [x9], #4\n"
        "ld1r {v6.4s}, [x9], #4\n"
        "ld1r {v7.4s}, [x9]\n"
        "ld1 {v0.4s, v1.4s}, [%[bias]]\n"
        "fmul v0.4s, v0.4s, v5.4s\n fmul v1.4s, v1.4s, v5.4s\n"
        "fadd v8.4s, v8.4s, v0.4s\n fadd v9.4s, v9.4s, v0.4s\n fadd v10.4s, v10.4s, v0.4s\n"
        "fadd v11.4s, v11.4s, v0.4s\n fadd v12.4s, v12.4s, v0.4s\n fadd v13.4s, v13.4s, v0.4s\n"
        "fadd v14.4s, v14.4s, v0.4s\n fadd v15.4s, v15.4s, v0.4s\n fadd v16.4s, v16.4s, v0.4s\n"
        "fadd v17.4s, v17.4s, v0.4s\n fadd v18.4s, v18.4s, v0.4s\n fadd v19.4s, v19.4s, v0.4s\n"
        "fadd v20.4s, v20.4s, v1.4s\n fadd v21.4s, v21.4s, v1.4s\n fadd v22.4s, v22.4s, v1.4s\n"
        "fadd v23.4s, v23.4s, v1.4s\n fadd v24.4s, v24.4s, v1.4s\n fadd v25.4s, v25.4s, v1.4s\n"
        "fadd v26.4s, v26.4s, v1.4s\n fadd v27.4s, v27.4s, v1.4s\n fadd v28.4s, v28.4s, v1.4s\n"
        "fadd v29.4s, v29.4s, v1.4s\n fadd v30.4s, v30.4s, v1.4s\n fadd v31.4s, v31.4s, v1.4s\n"
        "fmax v8.4s, v8.4s, v6.4s\n fmax v9.4s, v9.4s, v6.4s\n fmax v10.4s, v10.4s, v6.4s\n"
        "fmax v11.4s, v11.4s, v6.4s\n fmax v12.4s, v12.4s, v6.4s\n fmax v13.4s, v13.4s, v6.4s\n"
        "fmax v14.4s, v14.4s, v6.4s\n fmax v15.4s, v15.4s, v6.4s\n fmax v16.4s, v16.4s, v6.4s\n"
        "fmax v17.4s, v17.4s, v6.4s\n fmax v18.4s, v18.4s, v6.4s\n fmax v19.4s, v19.4s, v6.4s\n"
        "fmax v20.4s, v20.4s, v6.4s\n fmax v21.4s, v21.4s, v6.4s\n fmax v22.4s, v22.4s, v6.4s\n"
        "fmax v23.4s, v23.4s, v6.4s\n fmax v24.4s, v24.4s, v6.4s\n fmax v25.4s, v25.4s, v6.4s\n"
        "fmax v26.4s, v26.4s, v6.4s\n fmax v27.4s, v27.4s, v6.4s\n fmax v28.4s, v28.4s, v6.4s\n"
        "fmax v29.4s, v29.4s, v6.4s\n fmax v30.4s, v30.4s, v6.4s\n fmax v31.4s, v31.4s, v6.4s\n"
        "fmin v8.4s, v8.4s, v7.4s\n fmin v9.4s, v9.4s, v7.4s\n fmin v10.4s, v10.4s, v7.4s\n"
        "fmin v11.4s, v11.4s, v7.4s\n fmin v12.4s, v12.4s, v7.4s\n fmin v13.4s, v13.4s, v7.4s\n"
        "fmin v14.4s, v14.4s, v7.4s\n fmin v15.4s, v15.4s, v7.4s\n fmin v16.4s, v16.4s, v7.4s\n"
        "fmin v17.4s, v17.4s, v7.4s\n fmin v18.4s, v18.4s, v7.4s\n fmin v19.4s, v19.4s, v7.4s\n"
        "fmin v20.4s, v20.4s, v7.4s\n fmin v21.4s, v21.4s, v7.4s\n fmin v22.4s, v22.4s, v7.4s\n"
        "fmin v23.4s, v23.4s, v7.4s\n fmin v24.4s, v24.4s, v7.4s\n fmin v25.4s, v25.4s, v7.4s\n"
        "fmin v26.4s, v26.4s, v7.4s\n fmin v27.4s, v27.4s, v7.4s\n fmin v28.4s, v28.4s, v7.4s\n"
        "fmin v29.4s, v29.4s, v7.4s\n fmin v30.4s, v30.4s, v7.4s\n fmin v31.4s, v31.4s, v7.4s\n"
        "3:\n"
        "st1 {v8.4s, v9.4s, v10.4s, v11.4s}, [%[c]], #64\n"
        "st1 {v12.4s, v13.4s, v14.4s, v15.4s}, [%[c]], #64\n"
        "st1 {v16.4s, v17.4s, v18.4s, v19.4s}, [%[c]]\n"
        "st1 {v20.4s, v21.4s, v22.4s, v23.4s}, [%[c1]], #64\n"
        "st1 {v24.4s, v25.4s, v26.4s, v27.4s}, [%[c1]], #64\n"
        "st1 {v28.4s, v29.4s, v30.4s, v31.4s}, [%[c1]]\n"
        : [a] "+r"(A), [b] "+r"(b), [l] "+r"(l), [c] "+r"(C), [c1] "+r"(C1)
        : [post] "r"(post), [bias] "r"(bias)
        : "x9", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14",
          "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
          "v30", "v31", "memory", "cc");
}
#undef KVX_TILE_STEP

// Bias, clamp and store of one or two groups of COLS columns.
template <int COLS, bool PAIR>
inline __attribute__((always_inline)) void finish(float32x4_t* acc0, float32x4_t* acc1, float* C, size_t cStride,
                                                  const float* post, const float* bias) {
    // post[1] scales the bias, post[2] is the lower bound and post[3] the upper; post[0] is not
    // read here. A non-null post requires a non-null bias with 4 readable floats per group, even
    // if the last group has fewer real channels. For example, a sum of 5 with bias 2, scale 1 and
    // bounds 0 and 6 becomes 7 and is stored as 6. A null post stores the raw sums.
    if (post != nullptr) {
        const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
        const float32x4_t b0 = vmulq_n_f32(vld1q_f32(bias), post[1]);
        // The second half of the bias is loaded only for a pair, so a last single group does not
        // read past its own 4 values.
        const float32x4_t b1 = PAIR ? vmulq_n_f32(vld1q_f32(bias + 4), post[1]) : b0;
        for (int y = 0; y < COLS; ++y) {
            acc0[y] = vminq_f32(vmaxq_f32(vaddq_f32(acc0[y], b0), lo), hi);
            if (PAIR) {
                acc1[y] = vminq_f32(vmaxq_f32(vaddq_f32(acc1[y], b1), lo), hi);
            }
        }
    }
    // In C the 4 channels of a column lie next to each other and columns follow at 4-float steps,
    // so each accumulator is stored as it is. The second channel group starts cStride floats
    // further on.
    for (int y = 0; y < COLS; ++y) {
        vst1q_f32(C + y * 4, acc0[y]);
    }
    if (PAIR) {
        for (int y = 0; y < COLS; ++y) {
            vst1q_f32(C + cStride + y * 4, acc1[y]);
        }
    }
}

// Multiplies COLS columns of packed A by one 8-channel block of B, or by only its first 4 channels
// when PAIR is false. The sums build up in local accumulators over the whole depth, and C is
// written once at the end, so earlier contents of C do not enter the result.
template <int COLS, bool PAIR>
void groups(float* C, const float* A, size_t aStride, const float* b, size_t l, size_t cStride, const float* post,
            const float* bias) {
    // The assembly advances A by a fixed 48 bytes per depth step, so it fits only a stride of 12
    // floats. It also always computes two groups. A 12-column tile with a single group left
    // therefore takes the intrinsic path below.
    if (COLS == 12 && PAIR && aStride == 12) {
        fullPair(C, A, b, l, cStride * sizeof(float), post, bias);
        return;
    }
    float32x4_t acc0[COLS], acc1[COLS];
    for (int y = 0; y < COLS; ++y) {
        acc0[y] = vdupq_n_f32(0.0f);
        // acc1 is cleared even without PAIR, where its values are never stored.
        acc1[y] = vdupq_n_f32(0.0f);
    }
    const float* a = A;
    size_t k = 0;
    // Writing the bound as k + 1 < l keeps it correct for l = 0, where l - 1 would wrap around
    // because size_t is unsigned. With l = 5 the loop handles depths 0-3 in two rounds and the
    // step after it takes depth 4.
    for (; k + 1 < l; k += 2) {
        step<COLS, PAIR>(acc0, acc1, a, b);
        // The second step of a round reads the next depth: aStride floats further in A and 8
        // floats further in B. B moves by 8 even for a single group, since its blocks are always 8
        // channels wide.
        step<COLS, PAIR>(acc0, acc1, a + aStride, b + 8);
        a += 2 * aStride;
        b += 16;
    }
    if (k < l) {
        step<COLS, PAIR>(acc0, acc1, a, b);
    }
    finish<COLS, PAIR>(acc0, acc1, C, cStride, post, bias);
}

// Walks the channel groups for a fixed set of columns, two groups per block of B. With hC4 = 5 the
// pairs start at g = 0 and g = 2 and use blocks 0 and 1, and the last single group at g = 4 uses
// the lower half of block 2. A is read again from the start for each block.
template <int COLS>
void columns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4, size_t cStride,
             size_t bBlock, const float* post, const float* bias) {
    size_t g = 0;
    for (; g + 1 < hC4; g += 2) {
        // The three offsets count different units: C moves by cStride per group, B by bBlock per
        // two groups, and bias by 4 floats per group. A null bias is passed on as null, because
        // adding an offset to it would produce a pointer that looks valid.
        groups<COLS, true>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                           bias == nullptr ? nullptr : bias + g * 4);
    }
    if (g < hC4) {
        groups<COLS, false>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                            bias == nullptr ? nullptr : bias + g * 4);
    }
}

// Computes exactly 12 columns from A packed with 12 floats per depth step, so parameter[0] is not
// consulted here.
void tileNeon(float* C, const float* A, const float* B, const size_t* parameter, const float* post,
              const float* bias) {
    const size_t l = parameter[1];
    // Channels are rounded up to groups of 4, so 18 channels give 5 groups and C needs room for
    // 20. parameter[3] and parameter[5] are byte counts, divided by 4 to give floats. A block of B
    // spans l * 8 floats plus the extra from parameter[5]: with l = 64 and no extra, blocks start
    // 512 floats apart.
    columns<12>(C, A, 12, B, l, (parameter[2] + 3) / 4, parameter[3] / 4, l * 8 + parameter[5] / 4, post, bias);
}

// Handles a column count other than the full tile by splitting it into runs of 8, 4 and 1 columns
// over the same packed A. An eSize of 0 writes nothing.
void remainNeon(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                const float* bias) {
    // Here the distance between depth steps of A comes from parameter[0] in bytes; 48 bytes, for
    // example, gives 12 floats.
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    while (eSize > 0) {
        // Each round takes the widest step that fits: 11 columns run as 8 + 1 + 1 + 1, and 7 as 4
        // + 1 + 1 + 1. No step is wider than what is left, so neither A nor C is touched beyond
        // the last column.
        size_t block = eSize >= 8 ? 8 : (eSize >= 4 ? 4 : 1);
        if (block == 8) {
            columns<8>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else if (block == 4) {
            columns<4>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else {
            columns<1>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        }
        // Neighbouring columns are 1 float apart in packed A but 4 floats apart in C, where each
        // column holds a channel group. That is why the two pointers advance by different amounts.
        A += block;
        C += block * 4;
        eSize -= block;
    }
}

// Here a[y] holds 4 consecutive depths of column y, so the lane selects the depth and not the
// column as in KVX_LANE4. The lane must be a literal. The argument w is evaluated inside the loop,
// once per column, so it should be an expression without side effects.
#define KVX_FMA_LANES(acc, w, a, lane, cols)                          \
    for (int y = 0; y < cols; ++y) {                                  \
        acc[y] = vfmaq_laneq_f32(acc[y], w, a[y], lane);              \
    }

// Four depth steps for 8 columns. v0-v7 hold one column each, and its lanes are depths 0-3. Of the
// weights, even registers v8-v14 hold channels 0-3 and odd registers v9-v15 channels 4-7, one
// register pair per depth. Sums for channels 0-3 go to v16-v23 and those for channels 4-7 to
// v24-v31. The first load of A already advances the pointer by 64 bytes, so aStep must be the byte
// stride less 64.
#define KVX_BLOCKED_QUAD8 \
    "ld1 {v0.4s, v1.4s, v2.4s, v3.4s}, [%[a]], #64\n" \
    "ld1 {v4.4s, v5.4s, v6.4s, v7.4s}, [%[a]], %[aStep]\n" \
    "ld1 {v8.4s, v9.4s, v10.4s, v11.4s}, [%[b]], #64\n" \
    "ld1 {v12.4s, v13.4s, v14.4s, v15.4s}, [%[b]], #64\n" \
    "fmla v16.4s, v8.4s, v0.s[0]\n fmla v24.4s, v9.4s, v0.s[0]\n fmla v17.4s, v8.4s, v1.s[0]\n fmla v25.4s, v9.4s, v1.s[0]\n" \
    "fmla v18.4s, v8.4s, v2.s[0]\n fmla v26.4s, v9.4s, v2.s[0]\n fmla v19.4s, v8.4s, v3.s[0]\n fmla v27.4s, v9.4s, v3.s[0]\n" \
    "fmla v20.4s, v8.4s, v4.s[0]\n fmla v28.4s, v9.4s, v4.s[0]\n fmla v21.4s, v8.4s, v5.s[0]\n fmla v29.4s, v9.4s, v5.s[0]\n" \
    "fmla v22.4s, v8.4s, v6.s[0]\n fmla v30.4s, v9.4s, v6.s[0]\n fmla v23.4s, v8.4s, v7.s[0]\n fmla v31.4s, v9.4s, v7.s[0]\n" \
    "fmla v16.4s, v10.4s, v0.s[1]\n fmla v24.4s, v11.4s, v0.s[1]\n fmla v17.4s, v10.4s, v1.s[1]\n fmla v25.4s, v11.4s, v1.s[1]\n" \
    "fmla v18.4s, v10.4s, v2.s[1]\n fmla v26.4s, v11.4s, v2.s[1]\n fmla v19.4s, v10.4s, v3.s[1]\n fmla v27.4s, v11.4s, v3.s[1]\n" \
    "fmla v20.4s, v10.4s, v4.s[1]\n fmla v28.4s, v11.4s, v4.s[1]\n fmla v21.4s, v10.4s, v5.s[1]\n fmla v29.4s, v11.4s, v5.s[1]\n" \
    "fmla v22.4s, v10.4s, v6.s[1]\n fmla v30.4s, v11.4s, v6.s[1]\n fmla v23.4s, v10.4s, v7.s[1]\n fmla v31.4s, v11.4s, v7.s[1]\n" \
    "fmla v16.4s, v12.4s, v0.s[2]\n fmla v24.4s, v13.4s, v0.s[2]\n fmla v17.4s, v12.4s, v1.s[2]\n fmla v25.4s, v13.4s, v1.s[2]\n" \
    "fmla v18.4s, v12.4s, v2.s[2]\n fmla v26.4s, v13.4s, v2.s[2]\n fmla v19.4s, v12.4s, v3.s[2]\n fmla v27.4s, v13.4s, v3.s[2]\n" \
    "fmla v20.4s, v12.4s, v4.s[2]\n fmla v28.4s, v13.4s, v4.s[2]\n fmla v21.4s, v12.4s, v5.s[2]\n fmla v29.4s, v13.4s, v5.s[2]\n" \
    "fmla v22.4s, v12.4s, v6.s[2]\n fmla v30.4s, v13.4s, v6.s[2]\n fmla v23.4s, v12.4s, v7.s[2]\n fmla v31.4s, v13.4s, v7.s[2]\n" \
    "fmla v16.4s, v14.4s, v0.s[3]\n fmla v24.4s, v15.4s, v0.s[3]\n fmla v17.4s, v14.4s, v1.s[3]\n fmla v25.4s, v15.4s, v1.s[3]\n" \
    "fmla v18.4s, v14.4s, v2.s[3]\n fmla v26.4s, v15.4s, v2.s[3]\n fmla v19.4s, v14.4s, v3.s[3]\n fmla v27.4s, v15.4s, v3.s[3]\n" \
    "fmla v20.4s, v14.4s, v4.s[3]\n fmla v28.4s, v15.4s, v4.s[3]\n fmla v21.4s, v14.4s, v5.s[3]\n fmla v29.4s, v15.4s, v5.s[3]\n" \
    "fmla v22.4s, v14.4s, v6.s[3]\n fmla v30.4s, v15.4s, v6.s[3]\n fmla v23.4s, v14.4s, v7.s[3]\n fmla v31.4s, v15.4s, v7.s[3]\n"

// The same four depth steps for 4 columns, with sums in v16-v19 for channels 0-3 and v20-v23 for
// channels 4-7. A single load covers all of A's columns here, so aStep is the full byte stride
// with nothing subtracted.
#define KVX_BLOCKED_QUAD4 \
    "ld1 {v0.4s, v1.4s, v2.4s, v3.4s}, [%[a]], %[aStep]\n" \
    "ld1 {v8.4s, v9.4s, v10.4s, v11.4s}, [%[b]], #64\n" \
    "ld1 {v12.4s, v13.4s, v14.4s, v15.4s}, [%[b]], #64\n" \
    "fmla v16.4s, v8.4s, v0.s[0]\n fmla v20.4s, v9.4s, v0.s[0]\n fmla v17.4s, v8.4s, v1.s[0]\n fmla v21.4s, v9.4s, v1.s[0]\n" \
    "fmla v18.4s, v8.4s, v2.s[0]\n fmla v22.4s, v9.4s, v2.s[0]\n fmla v19.4s, v8.4s, v3.s[0]\n fmla v23.4s, v9.4s, v3.s[0]\n" \
    "fmla v16.4s, v10.4s, v0.s[1]\n fmla v20.4s, v11.4s, v0.s[1]\n fmla v17.4s, v10.4s, v1.s[1]\n fmla v21.4s, v11.4s, v1.s[1]\n" \
    "fmla v18.4s, v10.4s, v2.s[1]\n fmla v22.4s, v11.4s, v2.s[1]\n fmla v19.4s, v10.4s, v3.s[1]\n fmla v23.4s, v11.4s, v3.s[1]\n" \
    "fmla v16.4s, v12.4s, v0.s[2]\n fmla v20.4s, v13.4s, v0.s[2]\n fmla v17.4s, v12.4s, v1.s[2]\n fmla v21.4s, v13.4s, v1.s[2]\n" \
    "fmla v18.4s, v12.4s, v2.s[2]\n fmla v22.4s, v13.4s, v2.s[2]\n fmla v19.4s, v12.4s, v3.s[2]\n fmla v23.4s, v13.4s, v3.s[2]\n" \
    "fmla v16.4s, v14.4s, v0.s[3]\n fmla v20.4s, v15.4s, v0.s[3]\n fmla v17.4s, v14.4s, v1.s[3]\n fmla v21.4s, v15.4s, v1.s[3]\n" \
    "fmla v18.4s, v14.4s, v2.s[3]\n fmla v22.4s, v15.4s, v2.s[3]\n fmla v19.4s, v14.4s, v3.s[3]\n fmla v23.4s, v15.4s, v3.s[3]\n"

// Bias, clamp and store for the 8-column form. It overwrites v0-v4, which held A and weights, so
// it may only follow the last depth step. v3 carries the scaled bias of channels 0-3 for v16-v23,
// and v4 that of channels 4-7 for v24-v31. A null post jumps to label 3 and leaves bias unread.
#define KVX_BLOCKED_POST8 \
    "cbz %[post], 3f\n" \
    "add x9, %[post], #4\n" \
    "ld1r {v0.4s}, [x9], #4\n" \
    "ld1r {v1.4s}, [x9], #4\n" \
    "ld1r {v2.4s}, [x9]\n" \
    "ld1 {v3.4s, v4.4s}, [%[bias]]\n" \
    "fmul v3.4s, v3.4s, v0.4s\n fmul v4.4s, v4.4s, v0.4s\n" \
    "fadd v16.4s, v16.4s, v3.4s\n fadd v17.4s, v17.4s, v3.4s\n fadd v18.4s, v18.4s, v3.4s\n fadd v19.4s, v19.4s, v3.4s\n" \
    "fadd v20.4s, v20.4s, v3.4s\n fadd v21.4s, v21.4s, v3.4s\n fadd v22.4s, v22.4s, v3.4s\n fadd v23.4s, v23.4s, v3.4s\n" \
    "fadd v24.4s, v24.4s, v4.4s\n fadd v25.4s, v25.4s, v4.4s\n fadd v26.4s, v26.4s, v4.4s\n fadd v27.4s, v27.4s, v4.4s\n" \
    "fadd v28.4s, v28.4s, v4.4s\n fadd v29.4s, v29.4s, v4.4s\n fadd v30.4s, v30.4s, v4.4s\n fadd v31.4s, v31.4s, v4.4s\n" \
    "fmax v16.4s, v16.4s, v1.4s\n fmax v17.4s, v17.4s, v1.4s\n fmax v18.4s, v18.4s, v1.4s\n fmax v19.4s, v19.4s, v1.4s\n" \
    "fmax v20.4s, v20.4s, v1.4s\n fmax v21.4s, v21.4s, v1.4s\n fmax v22.4s, v22.4s, v1.4s\n fmax v23.4s, v23.4s, v1.4s\n" \
    "fmax v24.4s, v24.4s, v1.4s\n fmax v25.4s, v25.4s, v1.4s\n fmax v26.4s, v26.4s, v1.4s\n fmax v27.4s, v27.4s, v1.4s\n" \
    "fmax v28.4s, v28.4s, v1.4s\n fmax v29.4s, v29.4s, v1.4s\n fmax v30.4s, v30.4s, v1.4s\n fmax v31.4s, v31.4s, v1.4s\n" \
    "fmin v16.4s, v16.4s, v2.4s\n fmin v17.4s, v17.4s, v2.4s\n fmin v18.4s, v18.4s, v2.4s\n fmin v19.4s, v19.4s, v2.4s\n" \
    "fmin v20.4s, v20.4s, v2.4s\n fmin v21.4s, v21.4s, v2.4s\n fmin v22.4s, v22.4s, v2.4s\n fmin v23.4s, v23.4s, v2.4s\n" \
    "fmin v24.4s, v24.4s, v2.4s\n fmin v25.4s, v25.4s, v2.4s\n fmin v26.4s, v26.4s, v2.4s\n fmin v27.4s, v27.4s, v2.4s\n" \
    "fmin v28.4s, v28.4s, v2.4s\n fmin v29.4s, v29.4s, v2.4s\n fmin v30.4s, v30.4s, v2.4s\n fmin v31.4s, v31.4s, v2.4s\n" \
    "3:\n" \
    "st1 {v16.4s, v17.4s, v18.4s, v19.4s}, [%[c]], #64\n" \
    "st1 {v20.4s, v21.4s, v22.4s, v23.4s}, [%[c]]\n" \
    "st1 {v24.4s, v25.4s, v26.4s, v27.4s}, [%[c1]], #64\n" \
    "st1 {v28.4s, v29.4s, v30.4s, v31.4s}, [%[c1]]\n"

// The 4-column counterpart. Here v20-v23 belong to channels 4-7 and take the bias in v4, while in
// the 8-column form the same registers are columns 4-7 of the first group and take v3. The two
// macros therefore cannot be swapped.
#define KVX_BLOCKED_POST4 \
    "cbz %[post], 3f\n" \
    "add x9, %[post], #4\n" \
    "ld1r {v0.4s}, [x9], #4\n" \
    "ld1r {v1.4s}, [x9], #4\n" \
    "ld1r {v2.4s}, [x9]\n" \
    "ld1 {v3.4s, v4.4s}, [%[bias]]\n" \
    "fmul v3.4s, v3.4s, v0.4s\n fmul v4.4s, v4.4s, v0.4s\n" \
    "fadd v16.4s, v16.4s, v3.4s\n fadd v17.4s, v17.4s, v3.4s\n fadd v18.4s, v18.4s, v3.4s\n fadd v19.4s, v19.4s, v3.4s\n" \
    "fadd v20.4s, v20.4s, v4.4s\n fadd v21.4s, v21.4s, v4.4s\n fadd v22.4s, v22.4s, v4.4s\n fadd v23.4s, v23.4s, v4.4s\n" \
    "fmax v16.4s, v16.4s, v1.4s\n fmax v17.4s, v17.4s, v1.4s\n fmax v18.4s, v18.4s, v1.4s\n fmax v19.4s, v19.4s, v1.4s\n" \
    "fmax v20.4s, v20.4s, v1.4s\n fmax v21.4s, v21.4s, v1.4s\n fmax v22.4s, v22.4s, v1.4s\n fmax v23.4s, v23.4s, v1.4s\n" \
    "fmin v16.4s, v16.4s, v2.4s\n fmin v17.4s, v17.4s, v2.4s\n fmin v18.4s, v18.4s, v2.4s\n fmin v19.4s, v19.4s, v2.4s\n" \
    "fmin v20.4s, v20.4s, v2.4s\n fmin v21.4s, v21.4s, v2.4s\n fmin v22.4s, v22.4s, v2.4s\n fmin v23.4s, v23.4s, v2.4s\n" \
    "3:\n" \
    "st1 {v16.4s, v17.4s, v18.4s, v19.4s}, [%[c]]\n" \
    "st1 {v20.4s, v21.4s, v22.4s, v23.4s}, [%[c1]]\n"



// Columns 0-7 of a channel-blocked A against one 8-channel block of B.
void blockedPair8(float* C, const float* A, size_t aStepBytes, const float* b, size_t quads, size_t cStrideBytes,
                   const float* post, const float* bias) {
    float* C1 = (float*)((char*)C + cStrideBytes);
    // With n = 7 one quad runs first, then two, then the loop once for the remaining four; n = 3
    // is finished before the loop, and n = 4 goes straight to it. The two bit tests leave a
    // multiple of 4, which the loop needs because it ends only when the count reaches exactly
    // zero. With n = 0 the cleared accumulators still get bias, clamp and store.
    asm volatile(
        "movi v16.4s, #0\n movi v17.4s, #0\n movi v18.4s, #0\n movi v19.4s, #0\n movi v20.4s, #0\n movi v21.4s, #0\n movi v22.4s, #0\n movi v23.4s, #0\n movi v24.4s, #0\n movi v25.4s, #0\n movi v26.4s, #0\n movi v27.4s, #0\n movi v28.4s, #0\n movi v29.4s, #0\n movi v30.4s, #0\n movi v31.4s, #0\n"
        // An odd count of depth quads takes one first, a count of 2 mod 4 two
        // more; the loop then runs four.
        "cbz %[n], 2f\n"
        "tbz %[n], #0, 5f\n"
        KVX_BLOCKED_QUAD8
        "subs %[n], %[n], #1\n"
        "b.eq 2f\n"
        "5:\n"
        "tbz %[n], #1, 1f\n"
        KVX_BLOCKED_QUAD8
        KVX_BLOCKED_QUAD8
        "subs %[n], %[n], #2\n"
        "b.eq 2f\n"
        "1:\n"
        KVX_BLOCKED_QUAD8
        KVX_BLOCKED_QUAD8
        KVX_BLOCKED_QUAD8
        KVX_BLOCKED_QUAD8
        "subs %[n], %[n], #4\n"
        "b.ne 1b\n"
        "2:\n"
        KVX_BLOCKED_POST8
        : [a] "+r"(A), [b] "+r"(b), [n] "+r"(quads), [c] "+r"(C), [c1] "+r"(C1)
        : [post] "r"(post), [bias] "r"(bias), [aStep] "r"(aStepBytes)
        : "x9", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "memory", "cc");
}


// Columns 0-3 of a channel-blocked A against one 8-channel block of B.
void blockedPair4(float* C, const float* A, size_t aStepBytes, const float* b, size_t quads, size_t cStrideBytes,
                   const float* post, const float* bias) {
    float* C1 = (float*)((char*)C + cStrideBytes);
    // With n = 5 one quad runs first and the loop then runs twice. After the first test the count
    // is even, so subtracting 2 lands exactly on zero. Only v16-v23 accumulate, so v24-v31 are
    // neither cleared nor listed as clobbered.
    asm volatile(
        "movi v16.4s, #0\n movi v17.4s, #0\n movi v18.4s, #0\n movi v19.4s, #0\n movi v20.4s, #0\n movi v21.4s, #0\n movi v22.4s, #0\n movi v23.4s, #0\n"
        // An odd count of depth quads takes one first; the loop then runs two.
        "cbz %[n], 2f\n"
        "tbz %[n], #0, 1f\n"
        KVX_BLOCKED_QUAD4
        "subs %[n], %[n], #1\n"
        "b.eq 2f\n"
        "1:\n"
        KVX_BLOCKED_QUAD4
        KVX_BLOCKED_QUAD4
        "subs %[n], %[n], #2\n"
        "b.ne 1b\n"
        "2:\n"
        KVX_BLOCKED_POST4
        : [a] "+r"(A), [b] "+r"(b), [n] "+r"(quads), [c] "+r"(C), [c1] "+r"(C1)
        : [post] "r"(post), [bias] "r"(bias), [aStep] "r"(aStepBytes)
        : "x9", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "memory", "cc");
}

// COLS columns of a channel-blocked A (aStride floats between depth quads)
// against one or two groups; each accumulator adds the depths in order.
template <int COLS, bool PAIR>
void blockedGroups(float* C, const float* A, size_t aStride, const float* b, size_t quads, size_t cStride,
                   const float* post, const float* bias) {
    if (PAIR && COLS == 8) {
        // The 64 bytes taken off make up for the pointer advance of the first load in
        // KVX_BLOCKED_QUAD8. With aStride = 48 floats the stride is 192 bytes: the first load
        // moves A by 64 and the second by the remaining 128.
        blockedPair8(C, A, aStride * sizeof(float) - 64, b, quads, cStride * sizeof(float), post, bias);
        return;
    }
    if (PAIR && COLS == 4) {
        blockedPair4(C, A, aStride * sizeof(float), b, quads, cStride * sizeof(float), post, bias);
        return;
    }
    // This path serves widths 1 to 3, and any width when only a single group is left.
    float32x4_t acc0[COLS], acc1[COLS];
    for (int y = 0; y < COLS; ++y) {
        acc0[y] = vdupq_n_f32(0.0f);
        acc1[y] = vdupq_n_f32(0.0f);
    }
    // A quad of B is 32 floats, 4 depths of 8 channels each, whether or not the second group is
    // used.
    for (size_t q = 0; q < quads; ++q, A += aStride, b += 32) {
        float32x4_t a[COLS];
        for (int y = 0; y < COLS; ++y) {
            // Each column is loaded as a vector of its own, so narrow widths read nothing past
            // their last column.
            a[y] = vld1q_f32(A + 4 * y);
        }
        // Offsets 0, 8, 16 and 24 are the weights of channels 0-3 at depths 0 to 3, each matched
        // with the same lane of A. The pair's second group below uses the same depths at offsets
        // 4, 12, 20 and 28.
        KVX_FMA_LANES(acc0, vld1q_f32(b), a, 0, COLS);
        KVX_FMA_LANES(acc0, vld1q_f32(b + 8), a, 1, COLS);
        KVX_FMA_LANES(acc0, vld1q_f32(b + 16), a, 2, COLS);
        KVX_FMA_LANES(acc0, vld1q_f32(b + 24), a, 3, COLS);
        if (PAIR) {
            KVX_FMA_LANES(acc1, vld1q_f32(b + 4), a, 0, COLS);
            KVX_FMA_LANES(acc1, vld1q_f32(b + 12), a, 1, COLS);
            KVX_FMA_LANES(acc1, vld1q_f32(b + 20), a, 2, COLS);
            KVX_FMA_LANES(acc1, vld1q_f32(b + 28), a, 3, COLS);
        }
    }
    finish<COLS, PAIR>(acc0, acc1, C, cStride, post, bias);
}
#undef KVX_FMA_LANES

// The same walk over channel groups as in columns, but with the depth counted in quads. With hC4 =
// 3, groups 0 and 1 run as a pair on block 0, and group 2 runs alone on the lower half of block 1.
template <int COLS>
void blockedColumns(float* C, const float* A, size_t aStride, const float* B, size_t quads, size_t hC4,
                    size_t cStride, size_t bBlock, const float* post, const float* bias) {
    size_t g = 0;
    for (; g + 1 < hC4; g += 2) {
        blockedGroups<COLS, true>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, quads, cStride, post,
                                  bias == nullptr ? nullptr : bias + g * 4);
    }
    if (g < hC4) {
        blockedGroups<COLS, false>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, quads, cStride, post,
                                   bias == nullptr ? nullptr : bias + g * 4);
    }
}

// A read in place: a tile of 12 columns runs as 8 + 4.
void blockedNeon(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                 const float* bias) {
    // In this form parameter[0] is the byte distance between depth quads of A, not between single
    // depth steps. The depth is divided by 4 with any remainder dropped, so it has to be a
    // multiple of 4 for every depth to be added: 64 gives 16 quads.
    const size_t aStride = parameter[0] / 4, quads = parameter[1] / 4, hC4 = (parameter[2] + 3) / 4;
    // The block size of B uses the undivided depth, because B has the same layout here as for the
    // packed tile.
    const size_t cStride = parameter[3] / 4, bBlock = parameter[1] * 8 + parameter[5] / 4;
    while (eSize > 0) {
        // Remainders of 1 to 3 columns run in one go instead of one by one: 7 columns are 4 + 3,
        // and 11 are 8 + 3.
        size_t block = eSize >= 8 ? 8 : (eSize >= 4 ? 4 : eSize);
        switch (block) {
            case 8:
                blockedColumns<8>(C, A, aStride, B, quads, hC4, cStride, bBlock, post, bias);
                break;
            case 4:
                blockedColumns<4>(C, A, aStride, B, quads, hC4, cStride, bBlock, post, bias);
                break;
            case 3:
                blockedColumns<3>(C, A, aStride, B, quads, hC4, cStride, bBlock, post, bias);
                break;
            case 2:
                blockedColumns<2>(C, A, aStride, B, quads, hC4, cStride, bBlock, post, bias);
                break;
            // Only a block of 1 gets here, since the loop condition excludes 0 and the line above
            // never yields 5 to 7.
            default:
                blockedColumns<1>(C, A, aStride, B, quads, hC4, cStride, bBlock, post, bias);
                break;
        }
        // Both pointers move 4 floats per column: in A these are the column's 4 depths, in C its 4
        // channels.
        A += block * 4;
        C += block * 4;
        eSize -= block;
    }
}

} // namespace

// The three functions have internal linkage, so other translation units cannot call them by name.
// They are handed to the header's macro here, outside the unnamed namespace but still inside
// VostraKVX.
KVX_DEFINE_MATMUL_TILE_ENTRIES(Neon, tileNeon, remainNeon, blockedNeon)

} // namespace VostraKVX

// The 12 x 8 float tile with fused multiply-add on Advanced SIMD: 24 vector
// accumulators (12 columns x 2 groups of 4 channels), A read as 3 vectors per
// depth step and multiplied by lane, depth unrolled by 2.
#include "backend/cpu/kernels/MatMulKernels.hpp"

#if !defined(__aarch64__)
#error "MatMulTile_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>

namespace VostraKVX {
namespace {

#define KVX_LANE4(acc, w, a, base)                                     \
    acc[base + 0] = vfmaq_laneq_f32(acc[base + 0], w, a, 0);           \
    acc[base + 1] = vfmaq_laneq_f32(acc[base + 1], w, a, 1);           \
    acc[base + 2] = vfmaq_laneq_f32(acc[base + 2], w, a, 2);           \
    acc[base + 3] = vfmaq_laneq_f32(acc[base + 3], w, a, 3)

// One depth step of COLS columns against one or two groups.
template <int COLS, bool PAIR>
inline __attribute__((always_inline)) void step(float32x4_t* acc0, float32x4_t* acc1, const float* a,
                                                const float* b) {
    float32x4_t w0 = vld1q_f32(b);
    float32x4_t w1 = PAIR ? vld1q_f32(b + 4) : w0;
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

template <int COLS, bool PAIR>
void groups(float* C, const float* A, size_t aStride, const float* b, size_t l, size_t cStride, const float* post,
            const float* bias) {
    float32x4_t acc0[COLS], acc1[COLS];
    for (int y = 0; y < COLS; ++y) {
        acc0[y] = vdupq_n_f32(0.0f);
        acc1[y] = vdupq_n_f32(0.0f);
    }
    const float* a = A;
    size_t k = 0;
    for (; k + 1 < l; k += 2) {
        step<COLS, PAIR>(acc0, acc1, a, b);
        step<COLS, PAIR>(acc0, acc1, a + aStride, b + 8);
        a += 2 * aStride;
        b += 16;
    }
    if (k < l) {
        step<COLS, PAIR>(acc0, acc1, a, b);
    }
    if (post != nullptr) {
        const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
        const float32x4_t b0 = vmulq_n_f32(vld1q_f32(bias), post[1]);
        const float32x4_t b1 = PAIR ? vmulq_n_f32(vld1q_f32(bias + 4), post[1]) : b0;
        for (int y = 0; y < COLS; ++y) {
            acc0[y] = vminq_f32(vmaxq_f32(vaddq_f32(acc0[y], b0), lo), hi);
            if (PAIR) {
                acc1[y] = vminq_f32(vmaxq_f32(vaddq_f32(acc1[y], b1), lo), hi);
            }
        }
    }
    for (int y = 0; y < COLS; ++y) {
        vst1q_f32(C + y * 4, acc0[y]);
    }
    if (PAIR) {
        for (int y = 0; y < COLS; ++y) {
            vst1q_f32(C + cStride + y * 4, acc1[y]);
        }
    }
}

template <int COLS>
void columns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4, size_t cStride,
             size_t bBlock, const float* post, const float* bias) {
    size_t g = 0;
    for (; g + 1 < hC4; g += 2) {
        groups<COLS, true>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                           bias == nullptr ? nullptr : bias + g * 4);
    }
    if (g < hC4) {
        groups<COLS, false>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                            bias == nullptr ? nullptr : bias + g * 4);
    }
}

void tileNeon(float* C, const float* A, const float* B, const size_t* parameter, const float* post,
              const float* bias) {
    const size_t l = parameter[1];
    columns<12>(C, A, 12, B, l, (parameter[2] + 3) / 4, parameter[3] / 4, l * 8 + parameter[5] / 4, post, bias);
}

void remainNeon(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                const float* bias) {
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    while (eSize > 0) {
        size_t block = eSize >= 8 ? 8 : (eSize >= 4 ? 4 : 1);
        if (block == 8) {
            columns<8>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else if (block == 4) {
            columns<4>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        } else {
            columns<1>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
        }
        A += block;
        C += block * 4;
        eSize -= block;
    }
}

} // namespace

MatMulTileVariant KVXMatMulTileNeon() {
    return {"neon-fma", tileNeon, remainNeon};
}

} // namespace VostraKVX

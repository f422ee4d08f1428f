// Float pooling of 4-lane pixels on Advanced SIMD: one vector per pixel, the
// same operations in the same order as the generic kernels.
#include "backend/cpu/kernels/PoolKernels.hpp"

#if !defined(__aarch64__)
#error "PoolKernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include <math.h>
#include <algorithm>

namespace VostraKVX {

void KVXPoolAvgC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType) {
    const int mode      = countType != 0 ? countType : (padType != 0 ? 2 : 1);
    const float32x4_t r = vdupq_n_f32(1.0f / (float)(kernelX * kernelY));
    for (int oy = 0; oy < outH; ++oy) {
        const int iy = oy * strideY - padY;
        for (int ox = 0; ox < outW; ++ox) {
            const int ix = ox * strideX - padX;
            float* out   = dst + 4 * ((size_t)oy * outW + ox);
            if (ix >= 0 && iy >= 0 && ix + kernelX <= inW && iy + kernelY <= inH) {
                float32x4_t acc = vdupq_n_f32(0.0f);
                for (int y = iy; y < iy + kernelY; ++y) {
                    const float* row = src + 4 * ((size_t)y * inW + ix);
                    for (int x = 0; x < kernelX; ++x) {
                        acc = vfmaq_f32(acc, vld1q_f32(row + 4 * x), r);
                    }
                }
                vst1q_f32(out, acc);
                continue;
            }
            const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
            const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
            float32x4_t sum = vdupq_n_f32(0.0f);
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    sum = vaddq_f32(sum, vld1q_f32(src + 4 * ((size_t)y * inW + x)));
                }
            }
            int64_t d;
            if (mode == 1) {
                d = (int64_t)(std::min(ix + kernelX, inW + padX) - ix) * (std::min(iy + kernelY, inH + padY) - iy);
            } else {
                d = (int64_t)std::max(0, x1 - x0) * std::max(0, y1 - y0);
            }
            vst1q_f32(out, d > 0 ? vmulq_f32(sum, vdupq_n_f32(1.0f / (float)d)) : vdupq_n_f32(0.0f));
        }
    }
}

// The generic lane maximum: v when it is NaN or greater, else m. fmax would
// turn a -0 running maximum into +0 on meeting +0.
static inline float32x4_t _maxNaN(float32x4_t v, float32x4_t m) {
    const uint32x4_t take = vorrq_u32(vcgtq_f32(v, m), vmvnq_u32(vceqq_f32(v, v)));
    return vbslq_f32(take, v, m);
}

void KVXPoolMaxC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int, int) {
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    // Border windows read clamped coordinates, position by position.
    auto border = [&](int ox, int oy) {
        const int ix = ox * strideX - padX, iy = oy * strideY - padY;
        float32x4_t m = vdupq_n_f32(-INFINITY);
        for (int y = 0; y < kernelY && inH > 0; ++y) {
            const float* row = src + 4 * (size_t)KVXPoolClamp(iy + y, inH) * inW;
            for (int x = 0; x < kernelX && inW > 0; ++x) {
                m = _maxNaN(vld1q_f32(row + 4 * KVXPoolClamp(ix + x, inW)), m);
            }
        }
        vst1q_f32(dst + 4 * ((size_t)oy * outW + ox), m);
    };
    for (int oy = 0; oy < outH; ++oy) {
        if (oy < area.ys || oy >= area.ye) {
            for (int ox = 0; ox < outW; ++ox) {
                border(ox, oy);
            }
            continue;
        }
        for (int ox = 0; ox < area.xs; ++ox) {
            border(ox, oy);
        }
        const int iy = oy * strideY - padY;
        float* out = dst + 4 * (size_t)oy * outW;
        int ox = area.xs;
        // Four interior outputs per pass, each in the one-output order.
        for (; ox + 4 <= area.xe; ox += 4) {
            float32x4_t m0 = vdupq_n_f32(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                const size_t step = 4 * (size_t)strideX;
                for (int x = 0; x < kernelX; ++x) {
                    m0 = _maxNaN(vld1q_f32(row + 4 * x), m0);
                    m1 = _maxNaN(vld1q_f32(row + step + 4 * x), m1);
                    m2 = _maxNaN(vld1q_f32(row + 2 * step + 4 * x), m2);
                    m3 = _maxNaN(vld1q_f32(row + 3 * step + 4 * x), m3);
                }
            }
            vst1q_f32(out + 4 * ox, m0);
            vst1q_f32(out + 4 * (ox + 1), m1);
            vst1q_f32(out + 4 * (ox + 2), m2);
            vst1q_f32(out + 4 * (ox + 3), m3);
        }
        for (; ox < area.xe; ++ox) {
            float32x4_t m = vdupq_n_f32(-INFINITY);
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                for (int x = 0; x < kernelX; ++x) {
                    m = _maxNaN(vld1q_f32(row + 4 * x), m);
                }
            }
            vst1q_f32(out + 4 * ox, m);
        }
        for (ox = std::max(area.xe, area.xs); ox < outW; ++ox) {
            border(ox, oy);
        }
    }
}

} // namespace VostraKVX

// Float pooling of 4-lane pixels with 128-bit VEX and FMA3 (built with -mavx2
// -mfma): one vector per pixel, the same operations in the same order as the
// generic kernels, NaN propagated as there.
#include "backend/cpu/kernels/PoolKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "PoolKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>
#include <math.h>
#include <algorithm>

namespace VostraKVX {

void KVXPoolAvgC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType) {
    const int mode      = countType != 0 ? countType : (padType != 0 ? 2 : 1);
    const __m128 r = _mm_set1_ps(1.0f / (float)(kernelX * kernelY));
    for (int oy = 0; oy < outH; ++oy) {
        const int iy = oy * strideY - padY;
        for (int ox = 0; ox < outW; ++ox) {
            const int ix = ox * strideX - padX;
            float* out   = dst + 4 * ((size_t)oy * outW + ox);
            if (ix >= 0 && iy >= 0 && ix + kernelX <= inW && iy + kernelY <= inH) {
                __m128 acc = _mm_set1_ps(0.0f);
                for (int y = iy; y < iy + kernelY; ++y) {
                    const float* row = src + 4 * ((size_t)y * inW + ix);
                    for (int x = 0; x < kernelX; ++x) {
                        acc = _mm_fmadd_ps(_mm_loadu_ps(row + 4 * x), r, acc);
                    }
                }
                _mm_storeu_ps(out, acc);
                continue;
            }
            const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
            const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
            __m128 sum = _mm_set1_ps(0.0f);
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    sum = _mm_add_ps(sum, _mm_loadu_ps(src + 4 * ((size_t)y * inW + x)));
                }
            }
            int64_t d;
            if (mode == 1) {
                d = (int64_t)(std::min(ix + kernelX, inW + padX) - ix) * (std::min(iy + kernelY, inH + padY) - iy);
            } else {
                d = (int64_t)std::max(0, x1 - x0) * std::max(0, y1 - y0);
            }
            _mm_storeu_ps(out, d > 0 ? _mm_mul_ps(sum, _mm_set1_ps(1.0f / (float)d)) : _mm_set1_ps(0.0f));
        }
    }
}

// maxps gives its second operand when either is NaN: keep a NaN of v too.
static inline __m128 _maxNaN(__m128 v, __m128 m) {
    return _mm_blendv_ps(_mm_max_ps(v, m), v, _mm_cmpunord_ps(v, v));
}

void KVXPoolMaxC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int, int) {
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    // Border windows read clamped coordinates, position by position.
    auto border = [&](int ox, int oy) {
        const int ix = ox * strideX - padX, iy = oy * strideY - padY;
        __m128 m = _mm_set1_ps(-INFINITY);
        for (int y = 0; y < kernelY && inH > 0; ++y) {
            const float* row = src + 4 * (size_t)KVXPoolClamp(iy + y, inH) * inW;
            for (int x = 0; x < kernelX && inW > 0; ++x) {
                m = _maxNaN(_mm_loadu_ps(row + 4 * KVXPoolClamp(ix + x, inW)), m);
            }
        }
        _mm_storeu_ps(dst + 4 * ((size_t)oy * outW + ox), m);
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
            __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                const size_t step = 4 * (size_t)strideX;
                for (int x = 0; x < kernelX; ++x) {
                    m0 = _maxNaN(_mm_loadu_ps(row + 4 * x), m0);
                    m1 = _maxNaN(_mm_loadu_ps(row + step + 4 * x), m1);
                    m2 = _maxNaN(_mm_loadu_ps(row + 2 * step + 4 * x), m2);
                    m3 = _maxNaN(_mm_loadu_ps(row + 3 * step + 4 * x), m3);
                }
            }
            _mm_storeu_ps(out + 4 * ox, m0);
            _mm_storeu_ps(out + 4 * (ox + 1), m1);
            _mm_storeu_ps(out + 4 * (ox + 2), m2);
            _mm_storeu_ps(out + 4 * (ox + 3), m3);
        }
        for (; ox < area.xe; ++ox) {
            __m128 m = _mm_set1_ps(-INFINITY);
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                for (int x = 0; x < kernelX; ++x) {
                    m = _maxNaN(_mm_loadu_ps(row + 4 * x), m);
                }
            }
            _mm_storeu_ps(out + 4 * ox, m);
        }
        for (ox = std::max(area.xe, area.xs); ox < outW; ++ox) {
            border(ox, oy);
        }
    }
}

} // namespace VostraKVX

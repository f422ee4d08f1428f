/*
 * Portable pooling over pixels of 4 float lanes or 16 int8 lanes, plus a running lane minimum.
 * Float average and max walk the output grid through visitOutputs, which tells them whether a
 * window needs border handling; average then clips it and asks KVXPoolBorderDivisor for the count,
 * while max clamps it to the edge. Max with index clips each window itself. The int8 kernels do no
 * bounds handling and rely on windows that the caller has already clipped.
 */
#include "backend/cpu/kernels/PoolKernels.hpp"

#include <math.h>
#include <algorithm>
#include "backend/cpu/kernels/LaneOps.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"

namespace VostraKVX {

namespace {

// Every output once, row by row, told whether its window lies inside the input.
template <typename Fn>
void visitOutputs(const KVXPoolInterior& in, int outW, int outH, Fn fn) {
    // The interior flag is worked out per output, so callbacks can index src directly when it is
    // true.
    for (int oy = 0; oy < outH; ++oy) {
        for (int ox = 0; ox < outW; ++ox) {
            fn(ox, oy, in.inside(ox, oy));
        }
    }
}

} // namespace

// Scalar counterpart of poolAvgC4: fused accumulation for interior windows, then plain sum and one
// multiply for border windows. Change both together, or variants will disagree in their low bits.
void KVXPoolAvgC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
                       int strideX, int strideY, int padX, int padY, int padType, int countType) {
    const int mode = countType != 0 ? countType : (padType != 0 ? 2 : 1);
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    const float r = 1.0f / (float)(kernelX * kernelY);
    visitOutputs(area, outW, outH, [&](int ox, int oy, bool interior) {
        const int ix = ox * strideX - padX, iy = oy * strideY - padY;
        float* out   = dst + 4 * ((size_t)oy * outW + ox);
        float acc[4] = {0, 0, 0, 0};
        if (interior) {
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ix);
                for (int x = 0; x < kernelX; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        // fmaf rounds once per step, as the fused madd of the vector kernels does;
                        // a separate multiply and add would round twice.
                        acc[k] = fmaf(row[4 * x + k], r, acc[k]);
                    }
                }
            }
            std::copy(acc, acc + 4, out);
            return;
        }
        // Clipping keeps reads inside the input. Padding adds nothing to the sum and can only
        // enter through the divisor.
        const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
        const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const float* p = src + 4 * ((size_t)y * inW + x);
                for (int k = 0; k < 4; ++k) {
                    acc[k] += p[k];
                }
            }
        }
        const int64_t d = KVXPoolBorderDivisor(ix, iy, kernelX, kernelY, inW, inH, padX, padY, mode);
        // Zero stands in for the reciprocal when no position counts, so the division isn't
        // evaluated with a zero divisor.
        const float inv = d > 0 ? 1.0f / (float)d : 0.0f;
        for (int k = 0; k < 4; ++k) {
            out[k] = d > 0 ? acc[k] * inv : 0.0f;
        }
    });
}

// The two unnamed parameters affect only average pooling; they are kept so that both kernels fit
// the same function pointer type.
void KVXPoolMaxC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
                       int strideX, int strideY, int padX, int padY, int, int) {
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    visitOutputs(area, outW, outH, [&](int ox, int oy, bool interior) {
        const int ix = ox * strideX - padX, iy = oy * strideY - padY;
        float m[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
        // An interior window is used as it is; only a border window has its spans replaced by
        // clamped ones.
        int x0 = ix, x1 = ix + kernelX, y0 = iy, y1 = iy + kernelY;
        if (!interior) {
            // Returning here matters because clamping against a size of zero would yield
            // coordinate -1.
            if (inW <= 0 || inH <= 0) {
                std::copy(m, m + 4, dst + 4 * ((size_t)oy * outW + ox));
                return;
            }
            // Border windows read clamped coordinates.
            KVXPoolClampedSpan(ix, kernelX, inW, x0, x1);
            KVXPoolClampedSpan(iy, kernelY, inH, y0, y1);
        }
        for (int y = y0; y < y1; ++y) {
            const float* row = src + 4 * (size_t)y * inW;
            for (int x = x0; x < x1; ++x) {
                for (int k = 0; k < 4; ++k) {
                    m[k] = kvxMaxNaN(row[4 * x + k], m[k]);
                }
            }
        }
        std::copy(m, m + 4, dst + 4 * ((size_t)oy * outW + ox));
    });
}

// Unlike plain max, positions outside the input are skipped rather than clamped, so a recorded
// index names a pixel that the window really covers.
void KVXPoolMaxWithIndexC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                                int kernelY, int strideX, int strideY, int padX, int padY, int, int,
                                int32_t* indexDst) {
    for (int oy = 0; oy < outH; ++oy) {
        for (int ox = 0; ox < outW; ++ox) {
            const int ix = ox * strideX - padX, iy = oy * strideY - padY;
            const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
            const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
            // From minus infinity, so planes below -2^24 pool to their maximum;
            // a window with no input position gives -2^24.
            const float start = x0 < x1 && y0 < y1 ? -INFINITY : -16777216.0f;
            float m[4]    = {start, start, start, start};
            // Each lane tracks its own position, since the four channels may peak at different
            // pixels. Index 0 also remains when no value in the window exceeds the starting value.
            int32_t at[4] = {0, 0, 0, 0};
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    const float* p = src + 4 * ((size_t)y * inW + x);
                    for (int k = 0; k < 4; ++k) {
                        // A NaN never wins and never moves the index; ties keep the first.
                        if (p[k] > m[k]) {
                            m[k]  = p[k];
                            // The index counts pixels within the plane, not floats: row 2, column
                            // 3 of a plane 5 wide gives 2 * 5 + 3 = 13.
                            at[k] = y * inW + x;
                        }
                    }
                }
            }
            const size_t o = 4 * ((size_t)oy * outW + ox);
            std::copy(m, m + 4, dst + o);
            std::copy(at, at + 4, indexDst + o);
        }
    }
}

// Sums each lane in 32 bits, then multiplies by a fixed-point reciprocal with 24 fraction bits.
// Only the low 32 bits of factor take part.
void KVXPoolAvgInt8(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX, ssize_t, ssize_t factor) {
    // An empty kernel leaves dst untouched.
    if (kernelW == 0 || kernelH == 0) {
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        const int8_t* window = src + 16 * j * strideX;
        int32_t s[16]        = {0};
        for (size_t y = 0; y < kernelH; ++y) {
            for (size_t x = 0; x < kernelW; ++x) {
                const int8_t* p = window + 16 * (y * rowPixels + x);
                for (int k = 0; k < 16; ++k) {
                    s[k] += p[k];
                }
            }
        }
        // For a 2x2 window, a factor of 2^22 stands for 1/4: a sum of 10 gives 2, and a sum of -10
        // gives -3 because the shift rounds downward.
        for (int k = 0; k < 16; ++k) {
            // 32-bit product, arithmetic shift (rounds toward minus infinity).
            const int32_t v = (int32_t)((uint32_t)s[k] * (uint32_t)(int32_t)factor) >> 24;
            dst[16 * j + k] = kvxSaturateInt8(v);
        }
    }
}

void KVXPoolMaxInt8(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX) {
    if (kernelW == 0 || kernelH == 0) {
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        const int8_t* window = src + 16 * j * strideX;
        int8_t m[16];
        // The lowest int8 value can't beat a real pixel, so the first one read replaces or equals
        // it.
        std::fill(m, m + 16, (int8_t)-128);
        for (size_t y = 0; y < kernelH; ++y) {
            for (size_t x = 0; x < kernelW; ++x) {
                const int8_t* p = window + 16 * (y * rowPixels + x);
                for (int k = 0; k < 16; ++k) {
                    m[k] = std::max(m[k], p[k]);
                }
            }
        }
        std::copy(m, m + 16, dst + 16 * j);
    }
}

// Starts from the values already in minInOut, so a long range can be split over several calls.
// With count 0 it neither reads nor writes them.
void KVXMinC4Float(const float* src, float* minInOut, size_t count) {
    if (count == 0) {
        return;
    }
    float acc[4] = {minInOut[0], minInOut[1], minInOut[2], minInOut[3]};
    for (size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) {
            // A block holds two 4-lane pixels, folded in memory order into the same four
            // accumulators.
            acc[k] = kvxMinNaN(src[8 * i + k], acc[k]);
        }
        for (int k = 0; k < 4; ++k) {
            acc[k] = kvxMinNaN(src[8 * i + 4 + k], acc[k]);
        }
    }
    std::copy(acc, acc + 4, minInOut);
}

} // namespace VostraKVX

/*
 * Average and max pooling over pixels of four float lanes, as templates that an instruction-set
 * source instantiates with its own vector operations. Both first ask KVXPoolInterior which outputs
 * have their whole window inside the input; those take a loop without bounds handling, and the
 * rest go through a border path. Average clips border windows and picks a divisor, while max
 * clamps their coordinates to the nearest edge. The order of operations per output follows the
 * scalar kernels, so reordering a loop here can change the result bits.
 */
#ifndef VOSTRAKVX_POOLKERNELIMPL_HPP
#define VOSTRAKVX_POOLKERNELIMPL_HPP

// The vector float pooling kernels, written once over an operation set `O` of
// FloatOps.hpp with fused madd, plus maxNaN(v, m): the generic lane maximum
// (v when NaN or greater, else m). Each ISA source instantiates them with its
// own set; the anonymous namespace keeps copies built under different -march
// flags apart.

#include <math.h>
#include <stddef.h>
#include <algorithm>
#include "backend/cpu/kernels/FloatOps.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"

namespace VostraKVX {
namespace {

// Interior windows scale each pixel by 1 / (kernelX * kernelY) while accumulating, whereas border
// windows sum first and scale once by their own divisor. The two round differently, so merging the
// paths would alter low bits.
template <class O>
void poolAvgC4(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
               int strideX, int strideY, int padX, int padY, int padType, int countType) {
    typedef typename O::V V;
    // An explicit countType wins; otherwise a nonzero padType selects mode 2 (count input
    // positions only) and zero selects mode 1 (count padding too).
    const int mode = countType != 0 ? countType : (padType != 0 ? 2 : 1);
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    const V r = O::splat(1.0f / (float)(kernelX * kernelY));
    for (int oy = 0; oy < outH; ++oy) {
        const int iy = oy * strideY - padY;
        for (int ox = 0; ox < outW; ++ox) {
            const int ix = ox * strideX - padX;
            float* out   = dst + 4 * ((size_t)oy * outW + ox);
            if (area.inside(ox, oy)) {
                V acc = O::splat(0.0f);
                for (int y = iy; y < iy + kernelY; ++y) {
                    const float* row = src + 4 * ((size_t)y * inW + ix);
                    for (int x = 0; x < kernelX; ++x) {
                        acc = O::madd(acc, O::load(row + 4 * x), r);
                    }
                }
                O::store(out, acc);
                continue;
            }
            // A window wholly in the padding gives x1 <= x0 or y1 <= y0, so the loops below don't
            // run and the sum stays zero.
            const int x0 = std::max(0, ix), x1 = std::min(inW, ix + kernelX);
            const int y0 = std::max(0, iy), y1 = std::min(inH, iy + kernelY);
            V sum = O::splat(0.0f);
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    sum = O::add(sum, O::load(src + 4 * ((size_t)y * inW + x)));
                }
            }
            // For a 3x3 kernel, stride 1 and padding 1 on a 4x4 input, the corner output starts at
            // (-1, -1): mode 1 divides by 3 * 3 = 9, mode 2 by the 2 * 2 = 4 pixels really read.
            const int64_t d = KVXPoolBorderDivisor(ix, iy, kernelX, kernelY, inW, inH, padX, padY, mode);
            // The test keeps a window that counts no positions from dividing by zero; it stores 0
            // instead.
            O::store(out, d > 0 ? O::mul(sum, O::splat(1.0f / (float)d)) : O::splat(0.0f));
        }
    }
}

// The new pixel goes first and the running maximum second in maxNaN: a NaN enters from the first
// operand and then stays, because no later value compares greater than it. Ties keep the running
// value.
template <class O>
void poolMaxC4(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
               int strideX, int strideY, int padX, int padY) {
    typedef typename O::V V;
    const KVXPoolInterior area(inW, inH, outW, outH, kernelX, kernelY, strideX, strideY, padX, padY);
    const V lowest = O::splat(-INFINITY);
    // Border windows read clamped coordinates.
    auto border = [&](int ox, int oy) {
        V m = lowest;
        // Clamping needs at least one row and column to land on, so an empty input stores minus
        // infinity without reading src.
        if (inW > 0 && inH > 0) {
            int x0, x1, y0, y1;
            // With start -1, kernel 3 and width 8 the span is columns 0 to 1; with start -3 and
            // kernel 2 it is column 0 alone.
            KVXPoolClampedSpan(ox * strideX - padX, kernelX, inW, x0, x1);
            KVXPoolClampedSpan(oy * strideY - padY, kernelY, inH, y0, y1);
            for (int y = y0; y < y1; ++y) {
                const float* row = src + 4 * (size_t)y * inW;
                for (int x = x0; x < x1; ++x) {
                    m = O::maxNaN(O::load(row + 4 * x), m);
                }
            }
        }
        O::store(dst + 4 * ((size_t)oy * outW + ox), m);
    };
    for (int oy = 0; oy < outH; ++oy) {
        if (oy < area.ys || oy >= area.ye) {
            for (int ox = 0; ox < outW; ++ox) {
                border(ox, oy);
            }
            continue;
        }
        // A row splits into border [0, xs), interior [xs, xe) and border [xe, outW). With width 8,
        // kernel 3, stride 1, padding 1 and eight outputs, xs = 1 and xe = 7: outputs 1 to 4 take
        // one four-wide pass, 5 and 6 go singly, 0 and 7 are border.
        for (int ox = 0; ox < area.xs; ++ox) {
            border(ox, oy);
        }
        const int iy = oy * strideY - padY;
        float* out   = dst + 4 * (size_t)oy * outW;
        // Distance in floats between the windows of neighbouring outputs.
        const size_t step = 4 * (size_t)strideX;
        int ox = area.xs;
        // Four interior outputs per pass, each in the one-output order.
        for (; ox + 4 <= area.xe; ox += 4) {
            V m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                for (int x = 0; x < kernelX; ++x) {
                    m0 = O::maxNaN(O::load(row + 4 * x), m0);
                    m1 = O::maxNaN(O::load(row + step + 4 * x), m1);
                    m2 = O::maxNaN(O::load(row + 2 * step + 4 * x), m2);
                    m3 = O::maxNaN(O::load(row + 3 * step + 4 * x), m3);
                }
            }
            O::store(out + 4 * ox, m0);
            O::store(out + 4 * (ox + 1), m1);
            O::store(out + 4 * (ox + 2), m2);
            O::store(out + 4 * (ox + 3), m3);
        }
        for (; ox < area.xe; ++ox) {
            V m = lowest;
            for (int y = iy; y < iy + kernelY; ++y) {
                const float* row = src + 4 * ((size_t)y * inW + ox * strideX - padX);
                for (int x = 0; x < kernelX; ++x) {
                    m = O::maxNaN(O::load(row + 4 * x), m);
                }
            }
            O::store(out + 4 * ox, m);
        }
        // xe is never below xs, so even a row with no interior output visits each position once.
        for (ox = area.xe; ox < outW; ++ox) {
            border(ox, oy);
        }
    }
}

} // namespace
} // namespace VostraKVX

#endif

/*
 * Computes float depthwise convolution, its transposed form and a small dense convolution on
 * four-float pixels, through templates over an operation set O. A Winograd path runs in two
 * stages: winoSource turns a source row into 16-float tiles, and winoMultiply combines up to three
 * such rows with transformed weights into output pixels. The direct path goes from line through
 * lineGeneric to lineBlock, with biasClampLines as a second sweep. The closing macro wraps these
 * templates in plain functions, one set per operation set. Nothing is kept between calls; pointers
 * and steps come from the caller, so their ranges are the caller's duty.
 */
#ifndef VOSTRAKVX_DEPTHWISEKERNELIMPL_HPP
#define VOSTRAKVX_DEPTHWISEKERNELIMPL_HPP

// The float depthwise kernels over C4 vectors, written once over an operation
// set (FloatOps.hpp). Lanes never mix; every step counts floats.

#include <stddef.h>
#include <algorithm>
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "backend/cpu/kernels/FloatOps.hpp"

namespace VostraKVX {
namespace DepthwiseImpl {

// F(2,3) source of `count` tiles: pixels x0..x3 -> x0 - x2, x1 + x2, x2 - x1,
// x3 - x1; the last two pixels of a tile are the first two of the next.
template <class O>
KVX_VEC_INLINE void winoSourceUnit(const float* src, float* dst, size_t count) {
    typedef typename O::V V;
    // The two loads below run ahead of the loop, so zero tiles must leave here; otherwise pixels 0
    // and 1 would be read from a source that may hold none.
    if (count == 0) {
        return;
    }
    V x0 = O::load(src), x1 = O::load(src + 4);
    for (size_t t = 0; t < count; ++t) {
        // Tile t starts at pixel 2t, so its third and fourth pixels lie 8t + 8 and 8t + 12 floats
        // in: tile 1 loads pixels 4 and 5 and already holds 2 and 3. For count tiles the source
        // must provide 2 count + 2 pixels.
        V x2 = O::load(src + 8 * t + 8), x3 = O::load(src + 8 * t + 12);
        float* d = dst + 16 * t;
        O::store(d, O::sub(x0, x2));
        O::store(d + 4, O::add(x1, x2));
        O::store(d + 8, O::sub(x2, x1));
        O::store(d + 12, O::sub(x3, x1));
        x0 = x2;
        x1 = x3;
    }
}

// A tile near the row's ends: pixels outside [0, width) read as zero.
template <class O>
KVX_VEC_INLINE void winoSourceChecked(const float* src, float* dst, int t, int width, int pad) {
    typedef typename O::V V;
    // Tiles advance by two pixels and start pad pixels before the row. With pad 1, tile 0 has
    // first = -1 and gathers pixel -1 as zero, then pixels 0, 1 and 2.
    const int first = 2 * t - pad;
    V x[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const int at = first + i;
        x[i] = (at >= 0 && at < width) ? O::load(src + 4 * at) : O::zero();
    }
    float* d = dst + 16 * t;
    O::store(d, O::sub(x[0], x[2]));
    O::store(d + 4, O::add(x[1], x[2]));
    O::store(d + 8, O::sub(x[2], x[1]));
    O::store(d + 12, O::sub(x[3], x[1]));
}

// Splits the tiles of a row into three runs: [0, count) and [start, end) check each pixel, and
// [count, start) goes to winoSourceUnit without checks. The caller must therefore choose count and
// start so that 2 count - pad >= 0 and 2 start - pad + 2 <= width. For width 8, pad 1 and end 4,
// count 1 and start 3 satisfy this: tiles 1 and 2 cover pixels 1 to 6.
template <class O>
KVX_VEC_INLINE void winoSource(const float* src, float* dst, int end, int width, int pad, int count, int start) {
    for (int t = 0; t < count; ++t) {
        winoSourceChecked<O>(src, dst, t, width, pad);
    }
    // An empty middle run must be skipped here, because a negative start - count would become a
    // huge size_t.
    if (start > count) {
        winoSourceUnit<O>(src + 4 * (2 * count - pad), dst + 16 * count, (size_t)(start - count));
    }
    for (int t = start; t < end; ++t) {
        winoSourceChecked<O>(src, dst, t, width, pad);
    }
}

// One output row from ROWS transformed rows; weight row r at weight + 16 r.
template <class O, int ROWS>
KVX_VEC_INLINE void winoMultiply(const float* const* rows, const float* weight, float* dst, size_t width,
                                 const float* bias, const float* post) {
    typedef typename O::V V;
    // Weights are loaded once for the row. They must already be in transformed form: for taps k0,
    // k1, k2 the sums below give a three-tap filter when the four points are k0, (k0 + k1 + k2) /
    // 2, (k0 - k1 + k2) / 2 and k2.
    V w[ROWS][4];
    #pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
        #pragma GCC unroll 16
        for (int p = 0; p < 4; ++p) {
            w[r][p] = O::load(weight + 16 * r + 4 * p);
        }
    }
    // This path adds the bias as loaded and does not read post[1], unlike biasClampLines, which
    // scales it.
    const V b = O::load(bias);
    const V lower = O::splat(post[2]), upper = O::splat(post[3]);
    const size_t tiles = width / 2;
    for (size_t i = 0; i < tiles; ++i) {
        V s[4];
        #pragma GCC unroll 16
        for (int p = 0; p < 4; ++p) {
            s[p] = O::mul(O::load(rows[0] + 16 * i + 4 * p), w[0][p]);
            #pragma GCC unroll 16
            for (int r = 1; r < ROWS; ++r) {
                s[p] = O::madd(s[p], O::load(rows[r] + 16 * i + 4 * p), w[r][p]);
            }
        }
        // Undoes the transform, giving two neighbouring outputs from four products. Pixels 1, 2,
        // 3, 4 become -2, 5, 1, 2; taps 1, 1, 1 become 1, 1.5, 0.5, 1; the products are -2, 7.5,
        // 0.5, 2. So out0 = 6 = 1 + 2 + 3 and out1 = 9 = 2 + 3 + 4, before the bias.
        V out0 = O::add(O::add(O::add(s[0], s[1]), s[2]), b);
        V out1 = O::add(O::add(O::sub(s[1], s[2]), s[3]), b);
        O::store(dst + 8 * i, O::max(O::min(out0, upper), lower));
        O::store(dst + 8 * i + 4, O::max(O::min(out1, upper), lower));
    }
    // An odd width leaves one output, whose right-hand partner lies beyond the row. Its tile must
    // still be present in each source row, but point 3 is not read, since it feeds out1 alone.
    // Width 5 gives tiles = 2, so the tile at float 32 produces the pixel at dst + 16.
    if (width % 2 != 0) {
        const size_t i = tiles;
        V s[3];
        #pragma GCC unroll 16
        for (int p = 0; p < 3; ++p) {
            s[p] = O::mul(O::load(rows[0] + 16 * i + 4 * p), w[0][p]);
            #pragma GCC unroll 16
            for (int r = 1; r < ROWS; ++r) {
                s[p] = O::madd(s[p], O::load(rows[r] + 16 * i + 4 * p), w[r][p]);
            }
        }
        V out0 = O::add(O::add(O::add(s[0], s[1]), s[2]), b);
        O::store(dst + 8 * i, O::max(O::min(out0, upper), lower));
    }
}

// Turns the run-time row count into a template argument so that the loops over rows can unroll.
// Counts above 3 use three rows, and anything below 2 uses one, so rows[0] must be valid even
// then.
template <class O>
KVX_VEC_INLINE void winoMultiplyRows(const float* const* rows, const float* weight, float* dst, int rowCount,
                                     int width, const float* bias, const float* post) {
    if (rowCount >= 3) {
        winoMultiply<O, 3>(rows, weight, dst, (size_t)width, bias, post);
    } else if (rowCount == 2) {
        winoMultiply<O, 2>(rows, weight, dst, (size_t)width, bias, post);
    } else {
        winoMultiply<O, 1>(rows, weight, dst, (size_t)width, bias, post);
    }
}

// N outputs of one line; one accumulator each, kernel rows outer.
template <class O, int N>
KVX_VEC_INLINE void lineBlock(float* dst, const float* src, const float* weight, size_t srcWStep, size_t fw,
                              size_t fh, size_t dilateXStep, size_t dilateYStep) {
    typedef typename O::V V;
    // The sums stay in N vectors for the whole window and reach dst once, at the end. dst is
    // overwritten, not added to, and an empty window (fw or fh of zero) stores zeros.
    V acc[N];
    #pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
        acc[n] = O::zero();
    }
    for (size_t fy = 0; fy < fh; ++fy) {
        const float* srcY = src + fy * dilateYStep;
        const float* weightY = weight + 4 * fy * fw;
        for (size_t fx = 0; fx < fw; ++fx) {
            // One weight vector serves all N outputs; output n sees the same window moved by n
            // srcWStep floats. srcWStep therefore carries the stride and dilateXStep the spacing
            // of taps inside a window.
            const V w = O::load(weightY + 4 * fx);
            const float* s = srcY + fx * dilateXStep;
            #pragma GCC unroll 16
            for (int n = 0; n < N; ++n) {
                acc[n] = O::madd(acc[n], O::load(s + n * srcWStep), w);
            }
        }
    }
    #pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
        O::store(dst + 4 * n, acc[n]);
    }
}

// BIG is the widest block the register file holds.
template <class O, int BIG>
KVX_VEC_INLINE void lineGeneric(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep, size_t fw,
                         size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height, size_t srcHStep,
                         size_t dstHStep) {
    for (size_t l = 0; l < height; ++l) {
        float* d = dst + l * dstHStep;
        const float* s = src + l * srcHStep;
        size_t o = 0;
        // The widest block repeats; what is left drops through 8, 4 and single outputs. With BIG
        // 16, width 31 becomes 16 + 8 + 4 + 1 + 1 + 1.
        for (; o + BIG <= width; o += BIG) {
            lineBlock<O, BIG>(d + 4 * o, s + o * srcWStep, weight, srcWStep, fw, fh, dilateXStep, dilateYStep);
        }
        if (BIG > 8 && o + 8 <= width) {
            lineBlock<O, 8>(d + 4 * o, s + o * srcWStep, weight, srcWStep, fw, fh, dilateXStep, dilateYStep);
            o += 8;
        }
        if (o + 4 <= width) {
            lineBlock<O, 4>(d + 4 * o, s + o * srcWStep, weight, srcWStep, fw, fh, dilateXStep, dilateYStep);
            o += 4;
        }
        for (; o < width; ++o) {
            lineBlock<O, 1>(d + 4 * o, s + o * srcWStep, weight, srcWStep, fw, fh, dilateXStep, dilateYStep);
        }
    }
}

// Operation sets with hand-written kernels specialise this for their shapes.
template <class O, int BIG>
KVX_VEC_INLINE void line(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep, size_t fw,
                         size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height, size_t srcHStep,
                         size_t dstHStep) {
    // Because the loop has its own name, a specialisation of line can fall back to it for shapes
    // it does not handle; calling line again from there would recurse.
    lineGeneric<O, BIG>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
                        dstHStep);
}

// Bias x post[1] added, then clamped to post[2]..post[3] (max, then min), in
// place over `width` outputs of `height` lines: the bias-and-clamp pass.
template <class O>
KVX_VEC_INLINE void biasClampLines(float* dst, size_t width, size_t height, size_t dstHStep, const float* bias,
                                   const float* post) {
    typedef typename O::V V;
    const V b = O::mulScalar(O::load(bias), post[1]);
    const V lower = O::splat(post[2]), upper = O::splat(post[3]);
    for (size_t l = 0; l < height; ++l) {
        float* d = dst + l * dstHStep;
        // Reads back what the line kernel stored, so it must run exactly once after that kernel: a
        // second run would add the bias again. Floats between the end of a line and dstHStep stay
        // untouched.
        for (size_t o = 0; o < width; ++o) {
            O::store(d + 4 * o, O::min(O::max(O::add(O::load(d + 4 * o), b), lower), upper));
        }
    }
}

// The line kernel followed by the bias-and-clamp pass; operation sets with a
// hand-written line fold the pass into its stores.
template <class O, int BIG>
KVX_VEC_INLINE void lineBiasClamp(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                                  size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                                  size_t srcHStep, size_t dstHStep, const float* bias, const float* post) {
    line<O, BIG>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep, dstHStep);
    biasClampLines<O>(dst, width, height, dstHStep, bias, post);
}

// Computes a single output pixel. weightYStep is separate from fw, so a window cut off at a border
// can use a smaller fw and fh and a moved weight pointer while still stepping by full kernel rows:
// with a 3-wide kernel clipped to fw = 2, weightYStep stays 12.
template <class O>
KVX_VEC_INLINE void unit(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                         size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
    typename O::V acc = O::zero();
    for (size_t fy = 0; fy < fh; ++fy) {
        for (size_t fx = 0; fx < fw; ++fx) {
            acc = O::madd(acc, O::load(src + fy * dilateYStep + fx * dilateXStep),
                          O::load(weight + fy * weightYStep + 4 * fx));
        }
    }
    O::store(dst, acc);
}

// Scatters one input pixel: each tap adds x times its weight to one output pixel. dst is read
// before it is written, so it must hold zeros or earlier sums at the start.
template <class O>
KVX_VEC_INLINE void deconvUnit(const float* src, float* dst, const float* weight, size_t fw, size_t fh,
                               size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
    const typename O::V x = O::load(src);
    for (size_t fy = 0; fy < fh; ++fy) {
        for (size_t fx = 0; fx < fw; ++fx) {
            float* d = dst + fy * dilateYStep + fx * dilateXStep;
            O::store(d, O::madd(O::load(d), O::load(weight + fy * weightYStep + 4 * fx), x));
        }
    }
}

// The unit scatter of `width` input pixels in order (weight rows 4 fw apart):
// overlapping windows accumulate as one pixel after the other.
template <class O>
KVX_VEC_INLINE void deconvLine(const float* src, float* dst, const float* weight, size_t width, size_t dstStep,
                               size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep) {
    // Pixels must go one at a time because their windows may share outputs. With dstStep 4, fw 3
    // and dilateXStep 4, input 0 updates output pixels 0 to 2 and input 1 updates 1 to 3, reading
    // what input 0 left in 1 and 2.
    for (size_t i = 0; i < width; ++i) {
        deconvUnit<O>(src + 4 * i, dst + i * dstStep, weight, fw, fh, 4 * fw, dilateXStep, dilateYStep);
    }
}

// Bias, clamp and store of N outputs x G groups.
template <class O, int N, int G>
KVX_VEC_INLINE void smallDepthStore(typename O::V (*acc)[G], float* dst, const SmallDepthConvParam& p) {
    typedef typename O::V V;
    const V lower = O::splat(p.post[2]), upper = O::splat(p.post[3]);
    #pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const V b = O::mulScalar(O::load(p.bias + 4 * g), p.post[1]);
        #pragma GCC unroll 16
        for (int n = 0; n < N; ++n) {
            O::store(dst + g * p.dstGroupStride + 4 * n, O::min(O::max(O::add(acc[n][g], b), lower), upper));
        }
    }
}

// N outputs x G groups of the small-depth dense convolution, IC channels.
template <class O, int N, int G, int IC>
KVX_VEC_INLINE void smallDepthBlock(float* dst, const float* src, const float* weight,
                                    const SmallDepthConvParam& p) {
    typedef typename O::V V;
    V acc[N][G];
    #pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
        #pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            acc[n][g] = O::zero();
        }
    }
    for (size_t fy = 0; fy < p.fh; ++fy) {
        for (size_t fx = 0; fx < p.fw; ++fx) {
            const float* s = src + fy * p.dilateYStep + fx * p.dilateXStep;
            // Steps by kernelX rather than fw, so a clipped window still finds its row in the full
            // kernel. A position holds 8 weights for each input channel: with IC 3 and kernelX 3,
            // fy = 1, fx = 2 starts at (3 + 2) * 24 = 120 floats.
            const float* w = weight + (fy * p.kernelX + fx) * IC * 8;
            V x[N];
            #pragma GCC unroll 16
            for (int n = 0; n < N; ++n) {
                // Four floats are loaded whatever IC is, so a source pixel must be four floats
                // wide in memory; lanes from IC upward are not used.
                x[n] = O::load(s + n * p.srcWStep);
            }
            V k[IC][G];
            #pragma GCC unroll 16
            for (int c = 0; c < IC; ++c) {
                #pragma GCC unroll 16
                for (int g = 0; g < G; ++g) {
                    // Weights are packed for eight output channels, that is two groups: g / 2
                    // selects the packed block and g % 2 its lower or upper half. Group 3, channel
                    // 1 loads from w + bBlock + 8 + 4.
                    k[c][g] = O::load(w + (g / 2) * p.bBlock + c * 8 + (g % 2) * 4);
                }
            }
            #pragma GCC unroll 16
            for (int n = 0; n < N; ++n) {
                #pragma GCC unroll 16
                for (int g = 0; g < G; ++g) {
                    // Lane c of the pixel multiplies the weights of input channel c. k has just IC
                    // rows, so lanes from IC upward have no weights to index; the compile-time
                    // tests drop those steps.
                    acc[n][g] = O::template maddLane<0>(acc[n][g], k[0][g], x[n]);
                    if constexpr (IC > 1) {
                        acc[n][g] = O::template maddLane<1>(acc[n][g], k[1][g], x[n]);
                    }
                    if constexpr (IC > 2) {
                        acc[n][g] = O::template maddLane<2>(acc[n][g], k[2][g], x[n]);
                    }
                    if constexpr (IC > 3) {
                        acc[n][g] = O::template maddLane<3>(acc[n][g], k[3][g], x[n]);
                    }
                }
            }
        }
    }
    smallDepthStore<O, N, G>(acc, dst, p);
}

// Outputs 4 at a time, then one by one, over groups G at a time.
template <class O, int G, int IC>
KVX_VEC_INLINE void smallDepthGroups(float* dst, const float* src, const float* weight,
                                     const SmallDepthConvParam& p) {
    size_t x = 0;
    for (; x + 4 <= p.width; x += 4) {
        smallDepthBlock<O, 4, G, IC>(dst + 4 * x, src + x * p.srcWStep, weight, p);
    }
    for (; x < p.width; ++x) {
        smallDepthBlock<O, 1, G, IC>(dst + 4 * x, src + x * p.srcWStep, weight, p);
    }
}

template <class O, int IC>
KVX_VEC_INLINE void smallDepthChannels(float* dst, const float* src, const float* weight,
                                       const SmallDepthConvParam& p) {
    // A private copy lets the bias pointer advance per batch while the caller's p stays as it was;
    // dst and weight advance as plain pointers.
    SmallDepthConvParam q = p;
    for (size_t g = 0; g < p.groups; g += 4) {
        // Groups g.. start a block of B (g is even).
        float* d = dst + g * p.dstGroupStride;
        const float* w = weight + (g / 2) * p.bBlock;
        q.bias = p.bias + 4 * g;
        // The group count becomes a template argument here. Six groups run as 4 + 2; the remainder
        // is at least 1 because g < groups, so default means one group.
        switch (std::min<size_t>(4, p.groups - g)) {
            case 4:
                smallDepthGroups<O, 4, IC>(d, src, w, q);
                break;
            case 3:
                smallDepthGroups<O, 3, IC>(d, src, w, q);
                break;
            case 2:
                smallDepthGroups<O, 2, IC>(d, src, w, q);
                break;
            default:
                smallDepthGroups<O, 1, IC>(d, src, w, q);
                break;
        }
    }
}

// Chooses the input-channel count at compile time from p.channels. Values other than 2, 3 and 4
// run as one channel.
template <class O>
KVX_VEC_INLINE void smallDepthLine(float* dst, const float* src, const float* weight, const SmallDepthConvParam& p) {
    switch (p.channels) {
        case 4:
            smallDepthChannels<O, 4>(dst, src, weight, p);
            break;
        case 3:
            smallDepthChannels<O, 3>(dst, src, weight, p);
            break;
        case 2:
            smallDepthChannels<O, 2>(dst, src, weight, p);
            break;
        default:
            smallDepthChannels<O, 1>(dst, src, weight, p);
            break;
    }
}

} // namespace DepthwiseImpl
} // namespace VostraKVX

// The kernels over one operation set, named <name><suffix>; BIG is the
// widest block of the line kernel.
#define KVX_DEPTHWISE_KERNELS(O, suffix, BIG)                                                                      \
    void KVXDepthwise3x3WinoSourceFloatUnit##suffix(const float* src, float* dst, size_t count) {                \
        DepthwiseImpl::winoSourceUnit<O>(src, dst, count);                                                       \
    }                                                                                                            \
    void KVXDepthwise3x3WinoSourceFloat##suffix(const float* src, float* dst, int end, int width, int pad,       \
                                                int count, int start) {                                          \
        DepthwiseImpl::winoSource<O>(src, dst, end, width, pad, count, start);                                   \
    }                                                                                                            \
    void KVXDepthwise3x3WinoMultiplyFloat##suffix(const float* const* rows, const float* weight, float* dst,    \
                                                  int rowCount, int width, const float* bias,                    \
                                                  const float* postParameters) {                                 \
        DepthwiseImpl::winoMultiplyRows<O>(rows, weight, dst, rowCount, width, bias, postParameters);            \
    }                                                                                                            \
    void KVXDepthwise3x3WinoMultiply3RowsFloat##suffix(const float* const* rows, const float* weight,           \
                                                       float* dst, size_t width, const float* bias,              \
                                                       const float* postParameters) {                            \
        DepthwiseImpl::winoMultiply<O, 3>(rows, weight, dst, width, bias, postParameters);                       \
    }                                                                                                            \
    void KVXConvDepthwiseLineFloat##suffix(float* dst, const float* src, const float* weight, size_t width,      \
                                           size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,            \
                                           size_t dilateYStep, size_t height, size_t srcHStep,                   \
                                           size_t dstHStep) {                                                    \
        DepthwiseImpl::line<O, BIG>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, \
                                    srcHStep, dstHStep);                                                         \
    }                                                                                                            \
    void KVXConvDepthwiseLineBiasClampFloat##suffix(float* dst, const float* src, const float* weight,          \
                                                    size_t width, size_t srcWStep, size_t fw, size_t fh,         \
                                                    size_t dilateXStep, size_t dilateYStep, size_t height,       \
                                                    size_t srcHStep, size_t dstHStep, const float* bias,         \
                                                    const float* post) {                                         \
        DepthwiseImpl::lineBiasClamp<O, BIG>(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, \
                                             height, srcHStep, dstHStep, bias, post);                            \
    }                                                                                                            \
    void KVXConvDepthwiseUnitFloat##suffix(float* dst, const float* src, const float* weight, size_t fw,         \
                                           size_t fh, size_t weightYStep, size_t dilateXStep,                    \
                                           size_t dilateYStep) {                                                 \
        DepthwiseImpl::unit<O>(dst, src, weight, fw, fh, weightYStep, dilateXStep, dilateYStep);                 \
    }                                                                                                            \
    void KVXDeconvDepthwiseUnitFloat##suffix(const float* src, float* dst, const float* weight, size_t fw,       \
                                             size_t fh, size_t weightYStep, size_t dilateXStep,                  \
                                             size_t dilateYStep) {                                               \
        DepthwiseImpl::deconvUnit<O>(src, dst, weight, fw, fh, weightYStep, dilateXStep, dilateYStep);           \
    } \
    void KVXSmallDepthConvLineFloat##suffix(float* dst, const float* src, const float* weight,                   \
                                            const SmallDepthConvParam* p) {                                      \
        DepthwiseImpl::smallDepthLine<O>(dst, src, weight, *p);                                                  \
    }                                                                                                            \
    void KVXDeconvDepthwiseLineFloat##suffix(const float* src, float* dst, const float* weight, size_t width,    \
                                             size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,           \
                                             size_t dilateYStep) {                                               \
        DepthwiseImpl::deconvLine<O>(src, dst, weight, width, dstStep, fw, fh, dilateXStep, dilateYStep);        \
    }

#endif

#ifndef VOSTRAKVX_DEPTHWISEVARIANTS_HPP
#define VOSTRAKVX_DEPTHWISEVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// One output row of a dense convolution whose input has at most 4 channels
// (one C4 vector per pixel, read in place). Output x, tap (fy, fx) reads the
// pixel at src + x * srcWStep + fy * dilateYStep + fx * dilateXStep (lanes
// below `channels`); the weights are the tiled path's packed B: tap t =
// fy * kernelX + fx, channel c, group g at
// weight + (g / 2) * bBlock + (t * channels + c) * 8 + (g % 2) * 4.
// Sum over fy < fh, fx < fw (fw or fh 0: bias only), add bias x post[1], clamp
// to post[2]..post[3]; group g of output x at dst + g * dstGroupStride + 4 x.
struct SmallDepthConvParam {
    size_t width, srcWStep, fw, fh, kernelX, dilateXStep, dilateYStep;
    size_t channels, groups, dstGroupStride, bBlock;
    const float* bias;
    const float* post;
};

// The float depthwise kernels of the float table, one record per variant.
struct DepthwiseKernelSet {
    typedef void (*UnitFn)(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                           size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
    typedef void (*LineFn)(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                           size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                           size_t srcHStep, size_t dstHStep);
    typedef void (*WinoMultiplyFn)(const float* const* rows, const float* weight, float* dst, int rowCount,
                                   int width, const float* bias, const float* postParameters);
    typedef void (*WinoSourceFn)(const float* src, float* dst, int end, int width, int pad, int count, int start);
    typedef void (*WinoMultiply3RowsFn)(const float* const* rows, const float* weight, float* dst, size_t width,
                                        const float* bias, const float* postParameters);
    typedef void (*DeconvUnitFn)(const float* src, float* dst, const float* weight, size_t fw, size_t fh,
                                 size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
    typedef void (*SmallLineFn)(float* dst, const float* src, const float* weight, const SmallDepthConvParam* p);
    // The unit scatter for `width` input pixels in order, windows dstStep apart.
    typedef void (*DeconvLineFn)(const float* src, float* dst, const float* weight, size_t width, size_t dstStep,
                                 size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep);
    // depthwiseLine, then bias x post[1] added and each lane clamped to
    // post[2]..post[3] (max, then min) as the bias-and-clamp kernel does.
    typedef void (*LineBiasClampFn)(float* dst, const float* src, const float* weight, size_t width,
                                    size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep,
                                    size_t height, size_t srcHStep, size_t dstHStep, const float* bias,
                                    const float* post);
#define KVX_DEPTHWISE_MEMBERS(X, arg)                                                                    \
    X(arg, UnitFn, depthwiseUnit) X(arg, LineFn, depthwiseLine) X(arg, WinoMultiplyFn, depthwise3x3WinoMultiply) \
    X(arg, WinoSourceFn, depthwise3x3WinoSource) X(arg, WinoMultiply3RowsFn, depthwise3x3WinoMultiply3Rows)      \
    X(arg, DeconvUnitFn, deconvDepthwiseUnit) X(arg, SmallLineFn, smallDepthConvLine)                            \
    X(arg, DeconvLineFn, deconvDepthwiseLine) X(arg, LineBiasClampFn, depthwiseLineBiasClamp)
    KVX_DEPTHWISE_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<DepthwiseKernelSet>& KVXDepthwiseFamily();

} // namespace VostraKVX

#endif

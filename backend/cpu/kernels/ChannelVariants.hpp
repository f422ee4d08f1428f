#ifndef VOSTRAKVX_CHANNELVARIANTS_HPP
#define VOSTRAKVX_CHANNELVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float channel-blocked kernels of the float table (PReLU, scale and bias,
// bias and clamp), one record per variant.
struct ChannelKernelSet {
    typedef void (*PreluFn)(float* dst, const float* src, const float* slope, size_t planeCount,
                            size_t channelQuads);
    typedef void (*ScaleBiasFn)(float* dst, const float* src, const float* bias, const float* scale,
                                size_t planeCount, size_t channelQuads);
    typedef void (*BiasClampFn)(float* C, const float* A, const float* bias, size_t width, size_t cStride,
                                size_t aStride, size_t height, const float* parameters);
#define KVX_CHANNEL_MEMBERS(X, arg) \
    X(arg, PreluFn, preluC4) X(arg, ScaleBiasFn, scaleBiasC4) X(arg, BiasClampFn, addBiasClamp)
    KVX_CHANNEL_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<ChannelKernelSet>& KVXChannelFamily();

} // namespace VostraKVX

#endif

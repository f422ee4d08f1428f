#ifndef VOSTRAKVX_DEPTHWISEINT8VARIANTS_HPP
#define VOSTRAKVX_DEPTHWISEINT8VARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The 8-bit depthwise row kernels: the general line (16-channel pixels) and
// the 3x3 one (4-channel pixels; null where it cannot run).
struct DepthwiseInt8KernelSet {
    typedef void (*RowFn)(int8_t* dst, const int8_t* src, const int8_t* weight, const QuantPostParams* post,
                          size_t width, size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                          size_t dilateYStep, const uint8_t* indexTable);
#define KVX_DEPTHWISE_INT8_MEMBERS(X, arg) X(arg, RowFn, depthwiseLine) X(arg, RowFn, depthwise3x3)
    KVX_DEPTHWISE_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<DepthwiseInt8KernelSet>& KVXDepthwiseInt8Family();

} // namespace VostraKVX

#endif

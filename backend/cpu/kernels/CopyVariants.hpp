#ifndef VOSTRAKVX_COPYVARIANTS_HPP
#define VOSTRAKVX_COPYVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The strided copies of the float table, one record per variant.
struct CopyKernelSet {
    typedef void (*C4StrideFn)(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);
    C4StrideFn copyC4WithStride;
    C4StrideFn addC4WithStride;
    void (*copyStrided32)(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride);
    void (*copyStrided16)(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride);
    void (*copyStrided8)(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride);
    void (*copyOrBroadcast32)(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride);
    void (*copyOrBroadcast16)(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride);
    void (*copyOrBroadcast8)(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride);
};

const KernelFamily<CopyKernelSet>& KVXCopyFamily();

} // namespace VostraKVX

#endif

/*
 * Describes the copy kernels as a record of function pointers, so callers can reach an
 * implementation through the family accessor. One member list generates the fields, and its order
 * is also the order in which variant tables fill them.
 */
#ifndef VOSTRAKVX_COPYVARIANTS_HPP
#define VOSTRAKVX_COPYVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The strided copies of the float table, one record per variant.
struct CopyKernelSet {
    typedef void (*C4StrideFn)(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);
    // Destination comes first here, whereas C4StrideFn takes the source first.
    typedef void (*Strided32Fn)(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride);
    typedef void (*Strided16Fn)(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride);
    typedef void (*Strided8Fn)(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride);
// X receives arg, the pointer type and the member name, letting other macros walk the same list.
#define KVX_COPY_MEMBERS(X, arg)                                                                             \
    X(arg, C4StrideFn, copyC4WithStride) X(arg, C4StrideFn, addC4WithStride) X(arg, Strided32Fn, copyStrided32) \
    X(arg, Strided16Fn, copyStrided16) X(arg, Strided8Fn, copyStrided8)                                          \
    X(arg, Strided32Fn, copyOrBroadcast32) X(arg, Strided16Fn, copyOrBroadcast16)                                \
    X(arg, Strided8Fn, copyOrBroadcast8)
    KVX_COPY_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<CopyKernelSet>& KVXCopyFamily();

} // namespace VostraKVX

#endif

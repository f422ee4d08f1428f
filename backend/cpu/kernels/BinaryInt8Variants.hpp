#ifndef VOSTRAKVX_BINARYINT8VARIANTS_HPP
#define VOSTRAKVX_BINARYINT8VARIANTS_HPP

#include "backend/cpu/kernels/BinaryInt8Kernels.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float-path 8-bit binary kernels (the others have only the generic form) and the
// weighted sum of the 8-bit Eltwise.
struct BinaryInt8KernelSet {
    typedef BinaryInt8Fn Fn;
    typedef void (*EltwiseSumFn)(int8_t* dst, const int8_t* src0, const int8_t* src1, const float* scale0,
                                 const float* scale1, const float* outputScale, size_t count);
#define KVX_BINARY_INT8_MEMBERS(X, arg) \
    X(arg, Fn, add) X(arg, Fn, sub) X(arg, Fn, mul) X(arg, Fn, squaredDiff) X(arg, EltwiseSumFn, eltwiseSum)
    KVX_BINARY_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<BinaryInt8KernelSet>& KVXBinaryInt8Family();

} // namespace VostraKVX

#endif

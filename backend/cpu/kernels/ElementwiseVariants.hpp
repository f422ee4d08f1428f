#ifndef VOSTRAKVX_ELEMENTWISEVARIANTS_HPP
#define VOSTRAKVX_ELEMENTWISEVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float element-wise selectors of the float table, one record per variant.
struct ElementwiseKernelSet {
    typedef BinaryElementFn (*SelectBinaryFn)(int operation);
    typedef UnaryFloatFn (*SelectUnaryFn)(int operation, int precision);
    // The exponential with a running sum (see KVXExpFloat).
    typedef void (*ExpFn)(float* dst, const float* src, float* params, int count);
#define KVX_ELEMENTWISE_MEMBERS(X, arg)                                                              \
    X(arg, SelectBinaryFn, selectBinaryFloatFunction) X(arg, SelectUnaryFn, selectUnaryFloatFunction) \
    X(arg, ExpFn, expFloat)
    KVX_ELEMENTWISE_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<ElementwiseKernelSet>& KVXElementwiseFamily();

} // namespace VostraKVX

#endif

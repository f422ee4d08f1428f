#ifndef VOSTRAKVX_ELEMENTWISEVARIANTS_HPP
#define VOSTRAKVX_ELEMENTWISEVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float element-wise selectors of the float table, one record per variant.
struct ElementwiseKernelSet {
    BinaryElementFn (*selectBinaryFloatFunction)(int operation);
    UnaryFloatFn (*selectUnaryFloatFunction)(int operation, int precision);
    // The exponential with a running sum (see KVXExpFloat).
    void (*expFloat)(float* dst, const float* src, float* params, int count);
};

const KernelFamily<ElementwiseKernelSet>& KVXElementwiseFamily();

} // namespace VostraKVX

#endif

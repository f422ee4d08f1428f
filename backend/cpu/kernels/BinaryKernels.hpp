#ifndef VOSTRAKVX_BINARYKERNELS_HPP
#define VOSTRAKVX_BINARYKERNELS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

// The float kernel of a BinaryOpOperation code; null (silently) for codes
// without one. Comparisons write int32 0 or 1.
BinaryElementFn KVXSelectBinaryFloatFunction(int opType);
// The int32 kernel; null after a message for codes without one.
BinaryElementFn selectBinaryInt32Function(int opType);

// The float selector's 256-bit variant (x86-64 with AVX2 and FMA): the
// element-wise loop shape on 8 lanes, every other code the generic kernel.
BinaryElementFn KVXSelectBinaryFloatFunctionAvx2(int opType);

} // namespace VostraKVX

#endif

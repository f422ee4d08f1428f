#ifndef VOSTRAKVX_UNARYKERNELS_HPP
#define VOSTRAKVX_UNARYKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

typedef void (*UnaryInt32Fn)(int32_t* dst, const int32_t* src, size_t count);

// The float kernel of a UnaryOpOperation code, null outside 0..33; only
// SIGMOID (29) looks at the precision (2, low: the reciprocal estimate).
UnaryFloatFn KVXSelectUnaryFloatFunction(int operation, int precision);
// The float selector's AVX2 variant (x86-64 with AVX2 and FMA): EXP, EXPM1,
// SIGMOID and TANH on 8 lanes, every other code the generic kernel.
UnaryFloatFn KVXSelectUnaryFloatFunctionAvx2(int operation, int precision);
// The 8-bit kernel for ABS (0), NEG (1) and SIGN (22), else null.
UnaryInt8Fn KVXSelectUnaryInt8Function(int operation);
// The int32 kernel for ABS, NEG, SQUARE and SIGN, else null.
UnaryInt32Fn KVXSelectUnaryInt32Function(int operation);

// Giles's single-precision inverse error function.
float KVXErfInvOne(float x);

} // namespace VostraKVX

#endif

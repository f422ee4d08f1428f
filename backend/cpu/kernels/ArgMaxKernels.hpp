#ifndef VOSTRAKVX_ARGMAXKERNELS_HPP
#define VOSTRAKVX_ARGMAXKERNELS_HPP

// The top-1 kernels of the top-k execution: the maximum of blocks x 4 values
// and its position, in four lanes merged at the end.

#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

void KVXArgMaxFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t blocks);
void KVXArgMaxInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t blocks);

} // namespace VostraKVX

#endif

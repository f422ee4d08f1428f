#ifndef VOSTRAKVX_POOLVARIANTS_HPP
#define VOSTRAKVX_POOLVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float pooling kernels of the float table, one record per variant.
struct PoolKernelSet {
    typedef void (*PoolFn)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);
    PoolFn poolAvg;
    PoolFn poolMax;
    void (*poolMaxWithIndex)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                             int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType,
                             int32_t* indexDst);
};

const KernelFamily<PoolKernelSet>& KVXPoolFamily();

} // namespace VostraKVX

#endif

/*
 * Defines the record of float pooling functions that each variant supplies, and declares the
 * accessor of the family holding those records.
 */
#ifndef VOSTRAKVX_POOLVARIANTS_HPP
#define VOSTRAKVX_POOLVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float pooling kernels of the float table, one record per variant.
struct PoolKernelSet {
    // Average and max share this type, so max kernels accept padType and countType without using
    // them.
    typedef void (*PoolFn)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);
    typedef void (*PoolIndexFn)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                                int kernelY, int strideX, int strideY, int padX, int padY, int padType,
                                int countType, int32_t* indexDst);
// The order fixes how variant rows are written; swapping poolAvg and poolMax in a row would still
// compile.
#define KVX_POOL_MEMBERS(X, arg) X(arg, PoolFn, poolAvg) X(arg, PoolFn, poolMax) X(arg, PoolIndexFn, poolMaxWithIndex)
    KVX_POOL_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<PoolKernelSet>& KVXPoolFamily();

} // namespace VostraKVX

#endif

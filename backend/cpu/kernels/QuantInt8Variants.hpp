/*
 * Defines the record that groups one quantizer with its matching dequantizer, and declares the
 * accessor of the family built from such records.
 */
#ifndef VOSTRAKVX_QUANTINT8VARIANTS_HPP
#define VOSTRAKVX_QUANTINT8VARIANTS_HPP

#include <sys/types.h>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The float <-> int8 conversions of the quantizing casts and executions.
struct QuantInt8KernelSet {
    typedef void (*QuantizeFn)(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                               ssize_t maxValue, const float* zeroPoint, ssize_t laneMode);
    typedef void (*DequantizeFn)(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                                 ssize_t zeroPoint);
// The order of this list matters: the variant table fills the record by position, with quantize
// first and dequantize second.
#define KVX_QUANT_INT8_MEMBERS(X, arg) X(arg, QuantizeFn, quantize) X(arg, DequantizeFn, dequantize)
    KVX_QUANT_INT8_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<QuantInt8KernelSet>& KVXQuantInt8Family();

} // namespace VostraKVX

#endif

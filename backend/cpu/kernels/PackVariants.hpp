/*
 * Defines the record of pack and unpack function pointers that a kernel variant fills in, and
 * declares the accessor of the family built from such records.
 */
#ifndef VOSTRAKVX_PACKVARIANTS_HPP
#define VOSTRAKVX_PACKVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The channel-packing movers of the float table, one record per variant.
struct PackKernelSet {
    // Untyped pointers let int16, int8 and float movers share one signature, so the compiler can't
    // catch a mover put in a slot for another element type.
    typedef void (*PackFn)(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
// The order here is the order in which variant rows must list their functions.
#define KVX_PACK_MEMBERS(X, arg)                                                                  \
    X(arg, PackFn, packC4Int16) X(arg, PackFn, unpackC4Int16) X(arg, PackFn, packC4FromNhwcInt16)     \
    X(arg, PackFn, unpackC4ToNhwcInt16) X(arg, PackFn, packC4Int8) X(arg, PackFn, unpackC4Int8)       \
    X(arg, PackFn, packC4FromNhwcInt8) X(arg, PackFn, unpackC4ToNhwcInt8) X(arg, PackFn, packC4)      \
    X(arg, PackFn, unpackC4) X(arg, PackFn, packC4FromNhwc) X(arg, PackFn, unpackC4ToNhwc)
    KVX_PACK_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<PackKernelSet>& KVXPackFamily();

} // namespace VostraKVX

#endif

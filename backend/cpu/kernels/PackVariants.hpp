#ifndef VOSTRAKVX_PACKVARIANTS_HPP
#define VOSTRAKVX_PACKVARIANTS_HPP

#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The channel-packing movers of the float table, one record per variant.
struct PackKernelSet {
    typedef void (*PackFn)(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
    PackFn packC4Int16;
    PackFn unpackC4Int16;
    PackFn packC4FromNhwcInt16;
    PackFn unpackC4ToNhwcInt16;
    PackFn packC4Int8;
    PackFn unpackC4Int8;
    PackFn packC4FromNhwcInt8;
    PackFn unpackC4ToNhwcInt8;
    PackFn packC4;
    PackFn unpackC4;
    PackFn packC4FromNhwc;
    PackFn unpackC4ToNhwc;
};

const KernelFamily<PackKernelSet>& KVXPackFamily();

} // namespace VostraKVX

#endif

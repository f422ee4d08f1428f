#ifndef VOSTRAKVX_ENGINECONSTANTS_HPP
#define VOSTRAKVX_ENGINECONSTANTS_HPP

// Numbers the whole engine agrees on, named once.

#include <stdint.h>
#include <VostraKVX/KVXForwardType.h>

namespace VostraKVX {

// Most extents a tensor can hold.
constexpr int KVX_MAX_TENSOR_DIM = 9;

// Backend kinds the engine treats specially besides FORWARD_CPU and
// FORWARD_AUTO. Their backends are not part of this library; the engine only
// orders, sizes and wraps them, so they are named by that role.
enum KVXBackendKind : int32_t {
    KVX_KIND_WIDE = 1,           // reached through FORWARD_AUTO: 16 threads
    KVX_KIND_QUANT_TYPED = 2,    // 8-bit tensors carry explicit data types
    KVX_KIND_LOW_POWER = 3,      // 16 threads through FORWARD_AUTO; asked about low power
    KVX_KIND_SHARED = 5,         // shares host memory with the CPU companion
    KVX_KIND_HOST_EXTENSION = 13, // host memory like the CPU, another layout
    // Kinds the engine knows only by their place in the FORWARD_AUTO order.
    KVX_KIND_PROBED_FIRST = 8,       // tried before every other kind
    KVX_KIND_PROBED_AFTER_SHARED = 9, // tried right after KVX_KIND_SHARED
    KVX_KIND_PROBED_LAST = 7,        // the last kind tried before the CPU
};

// The order in which FORWARD_AUTO tries the kinds.
constexpr int32_t kKVXAutoKindOrder[] = {KVX_KIND_PROBED_FIRST, KVX_KIND_SHARED,     KVX_KIND_PROBED_AFTER_SHARED,
                                         KVX_KIND_QUANT_TYPED,  KVX_KIND_LOW_POWER, KVX_KIND_WIDE,
                                         KVX_KIND_PROBED_LAST,  FORWARD_CPU};

// Kinds whose 8-bit tensors get explicit data types in the 8-bit type pass.
inline bool KVXKindTypesQuantTensors(int32_t kind) {
    return kind == FORWARD_CPU || kind == KVX_KIND_QUANT_TYPED || kind == KVX_KIND_LOW_POWER ||
           kind == KVX_KIND_SHARED || kind == KVX_KIND_HOST_EXTENSION;
}

} // namespace VostraKVX

#endif

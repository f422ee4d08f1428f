#ifndef VOSTRAKVX_KVXFORWARDTYPE_H
#define VOSTRAKVX_KVXFORWARDTYPE_H

#include <stddef.h>
#include <stdint.h>

// Backend kinds. Only the CPU has a runtime in this library; the other values
// name backends that are probed in order when the engine may choose. The fixed
// width lets every int32 kind pass through, named or not.
enum KVXForwardType : int32_t {
    FORWARD_CPU = 0,
    FORWARD_AUTO = 4,
};

namespace VostraKVX {

// What a caller asks of a backend.
struct BackendConfig {
    enum MemoryMode { Memory_Normal = 0, Memory_High, Memory_Low };
    MemoryMode memory = Memory_Normal;

    enum PowerMode { Power_Normal = 0, Power_High, Power_Low };
    PowerMode power = Power_Normal;

    enum PrecisionMode { Precision_Normal = 0, Precision_High, Precision_Low };
    PrecisionMode precision = Precision_Normal;

    // Backend-specific word, kept as it is given.
    union {
        void* sharedContext = nullptr;
        size_t flags;
    };
};

} // namespace VostraKVX

#endif

/*
 * Hands out aligned heap blocks by allocating extra room and storing the raw malloc or calloc
 * pointer in the slot just before the aligned address. KVXMemoryFreeAlign reads that slot back, so
 * it accepts only null or pointers from the two allocation functions here.
 */
#include <VostraKVX/KVXMemoryUtils.h>

#include <stdint.h>
#include <stdlib.h>
#include "core/AllocationGate.hpp"

static inline void** alignPointer(void** ptr, size_t alignment) {
    return (void**)(((uintptr_t)ptr + alignment - 1) & ~(uintptr_t)(alignment - 1));
}

// Room for the stored raw pointer plus the worst-case alignment shift; a request
// whose padded size does not fit in size_t is refused instead of wrapping.
static bool paddedSize(size_t size, size_t alignment, size_t* total) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return false;
    }
    const size_t extra = alignment + sizeof(void*);
    if (size > SIZE_MAX - extra) {
        return false;
    }
    *total = size + extra;
    return true;
}

static void* alignRaw(void* raw, size_t alignment) {
    if (raw == nullptr) {
        return nullptr;
    }
    // Stepping one pointer ahead first keeps room for the slot. With 8-byte pointers, alignment 64
    // and raw 0x1010, 0x1018 rounds up to 0x1040 and raw is stored at 0x1038.
    void** aligned = alignPointer((void**)raw + 1, alignment);
    aligned[-1] = raw;
    return aligned;
}

extern "C" void* KVXMemoryAllocAlign(size_t size, size_t alignment) {
    size_t total = 0;
    if (!paddedSize(size, alignment, &total) || !VostraKVX::KVXAllocationAllowed(size)) {
        return nullptr;
    }
    return alignRaw(malloc(total), alignment);
}

extern "C" void* KVXMemoryCallocAlign(size_t size, size_t alignment) {
    size_t total = 0;
    if (!paddedSize(size, alignment, &total) || !VostraKVX::KVXAllocationAllowed(size)) {
        return nullptr;
    }
    return alignRaw(calloc(total, 1), alignment);
}

extern "C" void KVXMemoryFreeAlign(void* aligned) {
    if (aligned != nullptr) {
        free(((void**)aligned)[-1]);
    }
}

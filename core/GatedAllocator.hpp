#ifndef KVX_CORE_GATED_ALLOCATOR_HPP
#define KVX_CORE_GATED_ALLOCATOR_HPP

// Containers of the engine's small bookkeeping (per-thread ends, tables built
// from the weights) ask the allocation gate like every other allocation, so
// the out-of-memory paths are reached for them too; a refusal is std::bad_alloc.

#include <stddef.h>
#include <limits>
#include <memory>
#include <new>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>
#include "core/AllocationGate.hpp"

namespace VostraKVX {

template <typename T>
struct KVXGatedAllocator {
    typedef T value_type;

    KVXGatedAllocator() noexcept = default;
    template <typename U>
    KVXGatedAllocator(const KVXGatedAllocator<U>&) noexcept {
    }
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T) || !KVXAllocationAllowed(n * sizeof(T))) {
            throw std::bad_alloc();
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const KVXGatedAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const KVXGatedAllocator<U>&) const noexcept {
        return false;
    }
};

template <typename T>
using KVXGatedVector = std::vector<T, KVXGatedAllocator<T>>;

// Runs a resize step that fills gated containers: a refused allocation ends as
// the out-of-memory code of `op`, before the pipeline's plan is left half-made.
template <typename F>
ErrorCode kvxResizeGated(const char* op, F&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        KVX_ERROR("%s: no memory for its tables\n", op);
        return ERROR_OUT_OF_MEMORY;
    }
}

} // namespace VostraKVX

#endif

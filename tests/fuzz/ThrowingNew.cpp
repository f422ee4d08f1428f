// The fuzz targets' operator new: a request the sanitizer's allocator refuses
// (max_allocation_size_mb, allocator_may_return_null) throws std::bad_alloc, as
// on a device, where the sanitizer's own operator new would end the run. So a
// model asking for huge tables is fuzzed down the refusal path the shipped
// library takes. Every form is defined here, so none comes from the runtime.
#include <stdlib.h>
#include <new>

namespace {

void* take(size_t size) {
    void* p = ::malloc(size > 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* takeAligned(size_t size, std::align_val_t alignment) {
    void* p = nullptr;
    const size_t a = (size_t)alignment < sizeof(void*) ? sizeof(void*) : (size_t)alignment;
    if (::posix_memalign(&p, a, size > 0 ? size : 1) != 0) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(size_t size) {
    return take(size);
}
void* operator new[](size_t size) {
    return take(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return ::malloc(size > 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return ::malloc(size > 0 ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return takeAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return takeAligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return takeAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return takeAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    ::free(p);
}
void operator delete[](void* p) noexcept {
    ::free(p);
}
void operator delete(void* p, size_t) noexcept {
    ::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    ::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    ::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    ::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    ::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    ::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    ::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    ::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    ::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    ::free(p);
}

#ifndef VOSTRAKVX_AUTOREFCOUNT_HPP
#define VOSTRAKVX_AUTOREFCOUNT_HPP

#include <stdint.h>

namespace VostraKVX {

// Intrusive, non-atomic reference count. A new object starts with one reference,
// which the first SharedPtr (or the caller) takes over.
class RefCounted {
public:
    inline void addRef() const {
        mCount++;
    }
    // Drops one reference; the object deletes itself at zero or below.
    inline void decRef() const {
        --mCount;
        if (mCount <= 0) {
            delete this;
        }
    }
    inline int32_t count() const {
        return mCount;
    }

protected:
    RefCounted() : mCount(1) {
    }
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

private:
    mutable int32_t mCount;
};

// One-pointer holder of a RefCounted object.
template <typename T>
class SharedPtr {
public:
    SharedPtr() : mT(nullptr) {
    }
    // Takes over the reference the caller holds (a new object's first one).
    SharedPtr(T* obj) : mT(obj) {
    }
    SharedPtr(const SharedPtr& o) : mT(o.mT) {
        if (mT != nullptr) {
            mT->addRef();
        }
    }
    SharedPtr(SharedPtr&& o) noexcept : mT(o.mT) {
        o.mT = nullptr;
    }
    ~SharedPtr() {
        if (mT != nullptr) {
            mT->decRef();
        }
    }
    SharedPtr& operator=(const SharedPtr& o) {
        if (o.mT != nullptr) {
            o.mT->addRef();
        }
        if (mT != nullptr) {
            mT->decRef();
        }
        mT = o.mT;
        return *this;
    }
    SharedPtr& operator=(SharedPtr&& o) noexcept {
        if (this != &o) {
            if (mT != nullptr) {
                mT->decRef();
            }
            mT = o.mT;
            o.mT = nullptr;
        }
        return *this;
    }
    // Takes over the caller's reference, releasing the current object.
    SharedPtr& operator=(T* obj) {
        if (mT != nullptr) {
            mT->decRef();
        }
        mT = obj;
        return *this;
    }
    void reset(T* obj = nullptr) {
        *this = obj;
    }
    // Gives up the held reference without releasing it.
    T* release() {
        T* t = mT;
        mT = nullptr;
        return t;
    }
    T* get() const {
        return mT;
    }
    T& operator*() const {
        return *mT;
    }
    T* operator->() const {
        return mT;
    }
    explicit operator bool() const {
        return mT != nullptr;
    }

private:
    T* mT;
};

} // namespace VostraKVX

#endif

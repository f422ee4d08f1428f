#ifndef VOSTRAKVX_AUTOSTORAGE_H
#define VOSTRAKVX_AUTOSTORAGE_H

#include <stdint.h>
#include <string.h>
#include <VostraKVX/KVXMemoryUtils.h>

namespace VostraKVX {

// An owned, 64-byte-aligned array with a 32-bit element count.
template <typename T>
class AutoStorage {
public:
    AutoStorage() = default;
    explicit AutoStorage(int size) {
        reset(size);
    }
    ~AutoStorage() {
        release();
    }
    AutoStorage(const AutoStorage&) = delete;
    AutoStorage& operator=(const AutoStorage&) = delete;

    inline int size() const {
        return mSize;
    }
    inline T* get() const {
        return mData;
    }
    // Replaces the content with `size` uninitialised elements; false (and empty)
    // when the memory cannot be had.
    bool reset(int size) {
        release();
        if (size <= 0) {
            return size == 0;
        }
        mData = (T*)KVXMemoryAllocAlign(sizeof(T) * (size_t)size, KVX_MEMORY_ALIGN_DEFAULT);
        if (mData == nullptr) {
            return false;
        }
        mSize = size;
        return true;
    }
    // Takes over a block that came from KVXMemoryAllocAlign.
    void set(T* data, int size) {
        release();
        mData = data;
        mSize = size;
    }
    void release() {
        if (mData != nullptr) {
            KVXMemoryFreeAlign(mData);
            mData = nullptr;
        }
        mSize = 0;
    }
    void clear() {
        if (mData != nullptr) {
            ::memset(mData, 0, sizeof(T) * (size_t)mSize);
        }
    }

private:
    T* mData = nullptr;
    int mSize = 0;
};

} // namespace VostraKVX

#endif

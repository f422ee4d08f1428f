#include "backend/cpu/CPUResizeCache.hpp"

#include "core/TensorUtils.hpp"

namespace VostraKVX {

std::shared_ptr<Tensor> CPUResizeCache::findCacheTensorShared(const Tensor* src, KVX_DATA_FORMAT format) const {
    auto iter = mCache.find(std::make_pair(src, format));
    if (iter == mCache.end()) {
        return nullptr;
    }
    return iter->second;
}

Tensor* CPUResizeCache::findCacheTensor(const Tensor* src, KVX_DATA_FORMAT format) const {
    return findCacheTensorShared(src, format).get();
}

void CPUResizeCache::pushCacheTensor(std::shared_ptr<Tensor> dst, const Tensor* src, KVX_DATA_FORMAT format) {
    if (dst == nullptr) {
        return;
    }
    // An existing entry stays; emplace drops the new copy then.
    mCache.emplace(std::make_pair(src, format), std::move(dst));
}

void CPUResizeCache::release() {
    for (auto& entry : mCache) {
        TensorUtils::getDescribeOrigin(entry.second.get())->memory.reset();
    }
}

void CPUResizeCache::reset() {
    // A copy an execution still shares would otherwise give its memory back to
    // an allocator that may be gone by then (the backend resets at teardown).
    release();
    mCache.clear();
}

} // namespace VostraKVX

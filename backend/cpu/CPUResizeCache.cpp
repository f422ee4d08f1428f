#include "backend/cpu/CPUResizeCache.hpp"

#include "core/TensorUtils.hpp"

namespace VostraKVX {

bool CPUResizeCache::_holdsMemory(const Tensor* tensor) {
    return TensorUtils::getDescribeOrigin(tensor)->memory.get() != nullptr;
}

std::shared_ptr<Tensor> CPUResizeCache::findCacheTensorShared(const Tensor* src, KVX_DATA_FORMAT format) const {
    auto iter = mCache.find(std::make_pair(src, format));
    if (iter == mCache.end() || !_holdsMemory(iter->second.get())) {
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
    auto key  = std::make_pair(src, format);
    auto iter = mCache.find(key);
    if (iter == mCache.end()) {
        mCache.emplace(key, std::move(dst));
        return;
    }
    // A copy without memory belongs to a plan that is over.
    if (!_holdsMemory(iter->second.get())) {
        iter->second = std::move(dst);
    }
}

void CPUResizeCache::release() {
    for (auto& entry : mCache) {
        TensorUtils::getDescribeOrigin(entry.second.get())->memory.reset();
    }
    mCache.clear();
}

void CPUResizeCache::reset() {
    release();
}

} // namespace VostraKVX

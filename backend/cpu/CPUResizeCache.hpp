#ifndef VOSTRAKVX_CPURESIZECACHE_HPP
#define VOSTRAKVX_CPURESIZECACHE_HPP

#include <map>
#include <memory>
#include <utility>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"

namespace VostraKVX {

// Layout-converted copies of tensors that the rasters of one resize share, keyed
// by (origin, layout of the copy). Entries outlive the resize that made them
// (without memory) until the backend resets the cache, which it does before
// every resize and on releasing its dynamic buffers.
class KVX_PUBLIC CPUResizeCache {
public:
    CPUResizeCache() = default;
    ~CPUResizeCache() = default;
    CPUResizeCache(const CPUResizeCache&) = delete;
    CPUResizeCache& operator=(const CPUResizeCache&) = delete;

    // The copy recorded under exactly this key, else null.
    Tensor* findCacheTensor(const Tensor* src, KVX_DATA_FORMAT format) const;
    // The same, sharing ownership: executions that read a copy keep it alive.
    std::shared_ptr<Tensor> findCacheTensorShared(const Tensor* src, KVX_DATA_FORMAT format) const;
    // Records the copy when the key is new; an existing entry stays and the
    // new copy is not recorded.
    void pushCacheTensor(std::shared_ptr<Tensor> dst, const Tensor* src, KVX_DATA_FORMAT format);
    // Drops the memory of every copy; entries and copies stay.
    void release();
    // Empties the cache; copies that still hold memory give it back first, so no
    // memory object outlives the plan it came from.
    void reset();

    size_t size() const {
        return mCache.size();
    }

private:
    typedef std::pair<const Tensor*, KVX_DATA_FORMAT> Key;

    std::map<Key, std::shared_ptr<Tensor>> mCache;
};

} // namespace VostraKVX

#endif

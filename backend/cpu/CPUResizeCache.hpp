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
// by (origin, layout of the copy). An entry lives for one resize only: once its
// copy's memory is gone it is never handed out again, so a later resize (or the
// second allocation group) always plans fresh memory for its copies.
class KVX_PUBLIC CPUResizeCache {
public:
    CPUResizeCache() = default;
    ~CPUResizeCache() = default;
    CPUResizeCache(const CPUResizeCache&) = delete;
    CPUResizeCache& operator=(const CPUResizeCache&) = delete;

    // The copy recorded under the key while it still holds memory, else null.
    Tensor* findCacheTensor(const Tensor* src, KVX_DATA_FORMAT format) const;
    // The same, sharing ownership: executions that read a copy keep it alive.
    std::shared_ptr<Tensor> findCacheTensorShared(const Tensor* src, KVX_DATA_FORMAT format) const;
    // Records the copy when the key is new or its entry has lost its memory;
    // a live entry stays and the new copy is not recorded.
    void pushCacheTensor(std::shared_ptr<Tensor> dst, const Tensor* src, KVX_DATA_FORMAT format);
    // Drops the memory of every copy and forgets the entries; the copies
    // themselves live on while an execution shares them.
    void release();
    // Empties the cache; copies that still hold memory give it back first, so no
    // memory object outlives the plan it came from.
    void reset();

    size_t size() const {
        return mCache.size();
    }

private:
    typedef std::pair<const Tensor*, KVX_DATA_FORMAT> Key;
    static bool _holdsMemory(const Tensor* tensor);

    std::map<Key, std::shared_ptr<Tensor>> mCache;
};

} // namespace VostraKVX

#endif

/*
 * Implements the shared parts of the backend layer: swapping a tensor's memory object, holding a
 * runtime's background job, and a process-wide registry from device kind to runtime creator. A
 * look-up first runs the engine's one-time registration, then reads the map under a lock. An
 * insertion skips that registration step, so registration code can itself insert without
 * re-entering the once flag.
 */
#include "core/Backend.hpp"
#include <stdio.h>
#include <map>
#include <mutex>
#include "core/TensorUtils.hpp"

namespace VostraKVX {

bool Backend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
    auto mem = onAcquireMemory(tensor, storageType);
    if (mem == nullptr) {
        return false;
    }
    auto des = TensorUtils::getDescribeOrigin(tensor);
    // Getting the current object back means no new reference was added. Passing it to reset would
    // drop the tensor's own reference and could delete the object it is about to keep.
    if (mem == des->memory.get()) {
        return true;
    }
    // Takes over the reference onAcquireMemory gave us; the old object is released.
    des->memory.reset(mem);
    return true;
}

bool Backend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
    TensorUtils::getDescribeOrigin(tensor)->memory.reset();
    return true;
}

bool Runtime::hasAsyncWork() const {
    return asyncWork.valid();
}

void Runtime::setAsyncWork(std::future<int>&& future) {
    asyncWork = std::move(future);
}

void Runtime::waitAsyncWork() {
    // Waiting on a future without shared state is undefined, hence the check. wait() leaves the
    // future valid, so hasAsyncWork still answers true afterwards.
    if (asyncWork.valid()) {
        asyncWork.wait();
    }
}

void Runtime::setHints(const RuntimeHints& value) {
    hints = value;
}

const Execution::Creator* Execution::searchExtraCreator(const std::string& key, KVXForwardType type) {
    return nullptr;
}

bool Execution::insertExtraCreator(std::shared_ptr<Creator> creator, const std::string& key, KVXForwardType type) {
    return true;
}

bool Execution::removeExtraCreator(const std::string& key, KVXForwardType type) {
    return true;
}

namespace {

using RuntimeCreatorMap = std::map<KVXForwardType, std::pair<const RuntimeCreator*, bool>>;

// Never freed, like the creators it points to.
RuntimeCreatorMap* gExtraRuntimeCreators = nullptr;
std::once_flag gCreatorMapOnce;
std::once_flag gRegisterOnce;
// Look-ups and insertions may meet (a creator registered from another thread).
std::mutex gCreatorMapLock;

void createRuntimeCreatorMap() {
    gExtraRuntimeCreators = new RuntimeCreatorMap;
}

RuntimeCreatorMap* _creatorMap() {
    std::call_once(gCreatorMapOnce, createRuntimeCreatorMap);
    return gExtraRuntimeCreators;
}

} // namespace

void ensureEngineRegistered() {
    std::call_once(gRegisterOnce, registerEngineComponents);
}

const RuntimeCreator* KVXGetExtraRuntimeCreator(KVXForwardType type) {
    ensureEngineRegistered();
    auto map = _creatorMap();
    std::pair<const RuntimeCreator*, bool> entry;
    {
        // The lock covers only the look-up. The entry is copied out so that the trial below runs
        // unlocked; a creator that used this registry would otherwise block on the non-recursive
        // mutex.
        std::lock_guard<std::mutex> guard(gCreatorMapLock);
        auto iter = map->find(type);
        if (iter == map->end()) {
            return nullptr;
        }
        entry = iter->second;
    }
    if (!entry.second) {
        return entry.first;
    }
    // A trial creator is offered only while it can really make a runtime.
    Backend::Info info;
    info.type = type;
    info.numThread = 4;
    info.user = nullptr;
    info.reserved = 0;
    // The trial runtime is destroyed on return, and the trial is repeated at every look-up of such
    // an entry.
    std::shared_ptr<Runtime> trial(entry.first->onCreate(info));
    if (trial == nullptr) {
        return nullptr;
    }
    return entry.first;
}

bool KVXInsertExtraRuntimeCreator(KVXForwardType type, const RuntimeCreator* creator, bool needCheck) {
    auto map = _creatorMap();
    std::lock_guard<std::mutex> guard(gCreatorMapLock);
    if (map->find(type) != map->end()) {
        return false;
    }
    map->emplace(type, std::make_pair(creator, needCheck));
    return true;
}

} // namespace VostraKVX

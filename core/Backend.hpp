#ifndef VOSTRAKVX_BACKEND_HPP
#define VOSTRAKVX_BACKEND_HPP

#include <stddef.h>
#include <stdint.h>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/KVXForwardType.h>
#include <VostraKVX/Tensor.hpp>
#include "core/AutoRefCount.hpp"
#include "core/RuntimeHints.hpp"

namespace VostraKVX {

struct Op;
class Execution;
class Runtime;

// A compute device: creates executions and hands out tensor memory.
class Backend {
public:
    // The memory of one tensor; its destructor gives the memory back.
    class MemObj : public RefCounted {
    public:
        MemObj() = default;
        virtual ~MemObj() = default;
    };

    enum StorageType : int32_t {
        // From the runtime's static allocator, kept across resizes.
        STORAGE_STATIC = 0,
        // From the dynamic allocator of the current resize; may reuse freed chunks.
        STORAGE_DYNAMIC = 1,
        // Dynamic, but never takes over a freed chunk.
        STORAGE_DYNAMIC_EXCLUSIVE = 2,
    };

    // The request that creates a runtime.
    struct Info {
        KVXForwardType type = FORWARD_CPU;
        int32_t numThread = 4;
        BackendConfig* user = nullptr;
        int32_t reserved = 0;
    };

    explicit Backend(KVXForwardType type) : mType(type) {
    }
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // New execution owned by the caller; null when the operator is not supported.
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const Op* op) = 0;
    virtual void onResizeBegin() = 0;
    virtual ErrorCode onResizeEnd() = 0;
    virtual void onExecuteBegin() const = 0;
    virtual void onExecuteEnd() const = 0;
    virtual Runtime* ownerRuntime() = 0;
    // A new reference for the caller, or the tensor's current object when it is
    // still large enough (no new reference then); null on failure.
    virtual MemObj* onAcquireMemory(const Tensor* tensor, StorageType storageType) = 0;
    virtual bool onSwitchDynamicAllocator(int index, int maxIndex) {
        return false;
    }
    virtual bool onQueryTensorInfo(const Tensor* tensor, void* dst) {
        return false;
    }
    virtual bool onReleaseDynamicBuffers() = 0;
    virtual void onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const = 0;
    virtual void* onMapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* srcTensor) {
        return nullptr;
    }
    virtual bool onUnmapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* dstTensor,
                               void* mapPtr) {
        return false;
    }
    virtual int onWaitTensor(Tensor::MapType mtype, bool finish, const Tensor* tensor) {
        return 0;
    }

    // Added after the fixed slots above, so their order stays as it is.
    // Whether the memory a tensor of this backend holds covers its current shape.
    virtual bool onHoldsShape(const Tensor* tensor) const {
        return true;
    }
    // The copy with its outcome: false when nothing (or not all) was copied.
    virtual bool onCopyBufferChecked(const Tensor* srcTensor, const Tensor* dstTensor) const {
        onCopyBuffer(srcTensor, dstTensor);
        return true;
    }

    // Gives the tensor memory of the given kind; false leaves its old memory.
    KVX_PUBLIC bool onAcquireBuffer(const Tensor* tensor, StorageType storageType);
    // Drops the tensor's memory object; always true.
    KVX_PUBLIC bool onReleaseBuffer(const Tensor* tensor, StorageType storageType);

    inline KVXForwardType type() const {
        return mType;
    }

private:
    const KVXForwardType mType;
};

// Holds what the backends of one kind share and creates them.
class Runtime {
public:
    enum CompilerType : int32_t {
        COMPILER_GEOMETRY = 0,
        COMPILER_DIRECT = 1,
        COMPILER_LOOP = 2,
    };

    Runtime() = default;
    // Declared first so it takes the first slot of the table.
    virtual CompilerType onQueryCompilerType() const {
        return COMPILER_LOOP;
    }
    virtual ~Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // New backend owned by the caller; config and origin may be null.
    virtual Backend* onCreate(const BackendConfig* config = nullptr, Backend* origin = nullptr) const = 0;
    virtual void onReset(int numberThread, const BackendConfig* config, bool full) {
    }
    virtual void onReleaseUnusedMemory(int level) const = 0;
    virtual float onQueryMemoryMB() {
        return 0.0f;
    }
    virtual bool onLoadCache(const void* buffer, size_t size) {
        return true;
    }
    virtual std::pair<const void*, size_t> onQueryCache() {
        return std::make_pair(nullptr, 0);
    }
    virtual int onQueryStatus(int status) {
        return 0;
    }
    virtual bool onFillInfo(Backend::Info* info) const {
        return true;
    }
    virtual bool onEstimateOp(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                              const Op* op, bool* slowToCreate) const {
        return true;
    }
    virtual void onPrepareOp(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                             const Op* op) {
    }

    bool hasAsyncWork() const;
    void setAsyncWork(std::future<int>&& future);
    void waitAsyncWork();
    void setHints(const RuntimeHints& hints);
    inline const RuntimeHints& getHints() const {
        return hints;
    }

    std::atomic_bool stopAsyncWork{false};
    std::future<int> asyncWork;
    RuntimeHints hints;
};

// Factory of the runtime of one kind.
class RuntimeCreator {
public:
    virtual ~RuntimeCreator() = default;
    // New runtime owned by the caller; null on failure.
    virtual Runtime* onCreate(const Backend::Info& info) const = 0;
    // Lets a creator adjust a request.
    virtual bool onCheckInfo(Backend::Info& info) const {
        return true;
    }

protected:
    RuntimeCreator() = default;
};

// An operator in runnable form.
class Execution {
public:
    Execution() = delete;
    explicit Execution(Backend* backend) : mBackend(backend) {
    }
    virtual ~Execution() = default;
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    virtual ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        return ERROR_NONE;
    }
    virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
    // A copy of this execution on `bn` for `op`; false when it cannot be copied.
    // With dst null it only answers whether it could.
    virtual bool onClone(Backend* bn, const Op* op, Execution** dst) {
        return false;
    }

    inline Backend* backend() const {
        return mBackend;
    }

    // Named extra creators; kept as an interface, nothing is registered.
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual Execution* onCreate(Backend* backend, const Op* op) const = 0;
    };
    static const Creator* searchExtraCreator(const std::string& key, KVXForwardType type);
    static bool insertExtraCreator(std::shared_ptr<Creator> creator, const std::string& key, KVXForwardType type);
    static bool removeExtraCreator(const std::string& key, KVXForwardType type);

    // False when the subclass's constructor failed.
    bool constructedOk = true;

private:
    Backend* mBackend;
};

// Fills every registry of the engine once (CPU runtime, shape computers,
// geometry transforms); concurrent first callers wait for it. Defined by the
// composition root above core (engine/EngineRegistration.cpp).
void registerEngineComponents();
void ensureEngineRegistered();

// The registered creator of a backend kind; null when absent or its trial fails.
KVX_PUBLIC const RuntimeCreator* KVXGetExtraRuntimeCreator(KVXForwardType type);
// False when the kind is already registered (the first one stays).
KVX_PUBLIC bool KVXInsertExtraRuntimeCreator(KVXForwardType type, const RuntimeCreator* creator,
                                             bool needCheck = false);
// Host-to-host copy with layout conversion; false without host memory or when
// the conversion fails. Defined by the CPU backend (backend/cpu/CPUCopyBuffer.cpp).
KVX_PUBLIC bool KVXCPUCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor);

} // namespace VostraKVX

#endif

#ifndef VOSTRAKVX_CPUBACKEND_HPP
#define VOSTRAKVX_CPUBACKEND_HPP

#include <stdint.h>
#include <memory>
#include <utility>
#include <vector>
#include "KVX_generated.h"
#include "backend/cpu/CPUElementTypes.hpp"
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"
#include "core/OpLayoutUse.hpp"
#include "core/OpQuantUse.hpp"

namespace VostraKVX {

class CPURuntime;
class CPUResizeCache;
struct CPUKernelTable;
struct CPUInt8KernelTable;

// A tensor's memory on the CPU: one chunk of the allocator it came from, given
// back when the last reference goes. Made with a null allocator it only refers
// to the chunk (a tensor laid over another's memory) and frees nothing.
class CPUMemObj : public Backend::MemObj {
public:
    CPUMemObj(BufferAllocator* allocator, MemChunk chunk, size_t size);
    // Keeps the allocator alive for as long as the chunk is held.
    CPUMemObj(std::shared_ptr<BufferAllocator> allocator, MemChunk chunk, size_t size);
    ~CPUMemObj() override;

    virtual MemChunk chunk() const {
        return mChunk;
    }
    inline BufferAllocator* allocator() const {
        return mAllocator;
    }
    inline size_t size() const {
        return mSize;
    }

private:
    BufferAllocator* mAllocator;
    std::shared_ptr<BufferAllocator> mKeepAlive;
    MemChunk mChunk;
    size_t mSize;
};

class CPUBackend : public Backend {
public:
    // The per-operator factory; static objects that live as long as the process.
    class Creator {
    public:
        // Null when the operator's case is not supported.
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const Op* op, Backend* backend) const = 0;
    };
    // False (after a message) when the type already has a creator; the first stays.
    // `types` declares the element types the creator's executions take; the backend
    // refuses tensors of any other type before the creator is asked. `quant`
    // declares what they do with 8-bit quantized tensors (floats only by default);
    // `layouts` the tensor layouts they read and write (lowering converts the
    // others; any layout by default).
    static bool addCreator(OpType type, const Creator* creator, const CPUElementTypes& types,
                           const OpQuantUse& quant = OpQuantUse(), const OpLayoutUse& layouts = OpLayoutUse());
    static bool addCreator(OpType type, const Creator* creator, const CPUElementTypes& types,
                           const OpLayoutUse& layouts) {
        return addCreator(type, creator, types, OpQuantUse(), layouts);
    }

    // Dynamic-storage allocators, shared with the backends created with this one
    // as origin.
    struct DynamicAllocators {
        std::shared_ptr<BufferAllocator> first;
        std::shared_ptr<BufferAllocator> second;
        BufferAllocator* current = nullptr;
    };

    CPUBackend(CPURuntime* runtime, int precisionMode, int memoryMode, KVXForwardType type = FORWARD_CPU);
    ~CPUBackend() override;

    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        const Op* op) override;
    void onResizeBegin() override;
    ErrorCode onResizeEnd() override;
    void onExecuteBegin() const override;
    void onExecuteEnd() const override;
    Runtime* ownerRuntime() override;
    MemObj* onAcquireMemory(const Tensor* tensor, StorageType storageType) override;
    bool onSwitchDynamicAllocator(int index, int maxIndex) override;
    bool onQueryTensorInfo(const Tensor* tensor, void* dst) override {
        return false;
    }
    bool onReleaseDynamicBuffers() override;
    void onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
    void* onMapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* srcTensor) override;
    bool onUnmapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* dstTensor,
                       void* mapPtr) override;
    int onWaitTensor(Tensor::MapType mtype, bool finish, const Tensor* tensor) override {
        return 0;
    }
    bool onCopyBufferChecked(const Tensor* srcTensor, const Tensor* dstTensor) const override;

    // Null for a zero size (after a message) or when no chunk can be had.
    CPUMemObj* allocBuffer(size_t size, const Tensor* dest, StorageType storageType);

    inline const CPUKernelTable* coreFunctions() const {
        return mCoreFunctions;
    }
    inline const CPUInt8KernelTable* int8CoreFunctions() const {
        return mInt8CoreFunctions;
    }
    inline CPURuntime* runtime() const {
        return mRuntime;
    }
    inline int precisionMode() const {
        return mPrecisionMode;
    }
    inline int memoryMode() const {
        return mMemoryMode;
    }
    inline const std::shared_ptr<DynamicAllocators>& dynamicAllocators() const {
        return mDynamicAllocators;
    }
    inline CPUResizeCache* currentCache() const {
        return mCurrentCache;
    }
    // Result of the last application of the memory plans (execute begin or copy);
    // executions refuse to run over a plan that could not be applied.
    inline ErrorCode planStatus() const {
        return mPlanStatus;
    }

    // Elements (or bytes) of a tensor's storage, channels of NC4HW4 padded to the pack.
    int64_t getTensorSize(const Tensor* tensor, bool multiplyBytes = false) const;
    bool onHoldsShape(const Tensor* tensor) const override;
    // Bytes of one stored element.
    int getBytes(const Tensor* tensor) const;
    // The same for kernels of `core`: 8-bit quantized tensors keep a float type.
    static int elementBytes(const Tensor* tensor, const CPUKernelTable* core);
    // DataType of the stored elements: the quantized type, else float.
    static int getDataType(const Tensor* tensor);
    // {chunk, count}: chunk a multiple of the pack.
    std::pair<int, int> splitForThreads(int size) const;

private:
    ErrorCode _applyPlans() const;

    const CPUKernelTable* mCoreFunctions;
    const CPUInt8KernelTable* mInt8CoreFunctions;
    std::shared_ptr<DynamicAllocators> mDynamicAllocators;
    std::shared_ptr<BufferAllocator> mStaticAllocator;
    CPURuntime* mRuntime;
    int mPrecisionMode;
    int mMemoryMode;
    CPUResizeCache* mCurrentCache = nullptr;
    std::vector<std::shared_ptr<CPUResizeCache>> mResizeCaches;
    mutable ErrorCode mPlanStatus = ERROR_NONE;
};

} // namespace VostraKVX

#endif

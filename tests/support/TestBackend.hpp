#ifndef KVX_TESTS_SUPPORT_TESTBACKEND_HPP
#define KVX_TESTS_SUPPORT_TESTBACKEND_HPP

#include <memory>
#include <vector>
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"

namespace kvxtest {

class TestRuntime;

// A small float backend over the engine's allocators, for testing the core before
// the CPU backend exists. It runs BinaryOp (ADD, SUB, MUL, MINIMUM, MAXIMUM; equal
// sizes or one single-element side), ReLU (with slope), UnaryOp (ABS, NEG,
// SQUARE), Raster (float regions) and ConvertTensor, and copies between the
// NCHW, NHWC and NC4HW4 layouts.
class TestBackend : public VostraKVX::Backend {
public:
    TestBackend(const TestRuntime* runtime, KVXForwardType type);
    ~TestBackend();

    VostraKVX::Execution* onCreate(const std::vector<VostraKVX::Tensor*>& inputs,
                                   const std::vector<VostraKVX::Tensor*>& outputs, const VostraKVX::Op* op) override;
    void onResizeBegin() override;
    VostraKVX::ErrorCode onResizeEnd() override;
    void onExecuteBegin() const override;
    void onExecuteEnd() const override;
    VostraKVX::Runtime* ownerRuntime() override;
    MemObj* onAcquireMemory(const VostraKVX::Tensor* tensor, StorageType storageType) override;
    bool onReleaseDynamicBuffers() override;
    void onCopyBuffer(const VostraKVX::Tensor* srcTensor, const VostraKVX::Tensor* dstTensor) const override;
    void* onMapTensor(VostraKVX::Tensor::MapType mtype, VostraKVX::Tensor::DimensionType dtype,
                      const VostraKVX::Tensor* srcTensor) override;
    bool onUnmapTensor(VostraKVX::Tensor::MapType mtype, VostraKVX::Tensor::DimensionType dtype,
                       const VostraKVX::Tensor* dstTensor, void* mapPtr) override;

    VostraKVX::BufferAllocator* dynamicAllocator() const {
        return mDynamic.get();
    }
    // Counters the tests read.
    mutable int executeBegins = 0;
    mutable int executeEnds = 0;
    // The status of the last plan (apply at execute begin).
    mutable VostraKVX::ErrorCode lastApply = VostraKVX::ERROR_NONE;

private:
    friend class TestRuntime;
    const TestRuntime* mRuntime;
    std::shared_ptr<VostraKVX::BufferAllocator> mDynamic;
};

class TestRuntime : public VostraKVX::Runtime {
public:
    explicit TestRuntime(const VostraKVX::Backend::Info& info);
    ~TestRuntime();
    VostraKVX::Backend* onCreate(const VostraKVX::BackendConfig* config = nullptr,
                                 VostraKVX::Backend* origin = nullptr) const override;
    void onReleaseUnusedMemory(int level) const override;
    float onQueryMemoryMB() override;
    bool onFillInfo(VostraKVX::Backend::Info* info) const override;

    VostraKVX::EagerBufferAllocator* staticAllocator() const {
        return mStatic.get();
    }
    std::shared_ptr<VostraKVX::BufferAllocator> staticAllocatorShared() const {
        return mStatic;
    }
    VostraKVX::SingleBufferWithAllocator* dynamicBuffer() const {
        return mDynamicBuffer.get();
    }
    // The static allocator the dynamic eager allocators recurse into.
    std::shared_ptr<VostraKVX::BufferAllocator::Allocator> recurseSource() const {
        return mRecurse;
    }

private:
    KVXForwardType mType;
    int mThreads;
    std::shared_ptr<VostraKVX::EagerBufferAllocator> mStatic;
    std::unique_ptr<VostraKVX::SingleBufferWithAllocator> mDynamicBuffer;
    std::shared_ptr<VostraKVX::BufferAllocator::Allocator> mRecurse;
};

class TestRuntimeCreator : public VostraKVX::RuntimeCreator {
public:
    VostraKVX::Runtime* onCreate(const VostraKVX::Backend::Info& info) const override;
    bool onCheckInfo(VostraKVX::Backend::Info& info) const override;
};

// Registers a never-freed TestRuntimeCreator for `kind` (once per kind); the
// result is that of KVXInsertExtraRuntimeCreator, or true when this function
// already registered that kind.
bool registerTestBackend(KVXForwardType kind = FORWARD_CPU);

} // namespace kvxtest

#endif

#ifndef VOSTRAKVX_CPURUNTIME_HPP
#define VOSTRAKVX_CPURUNTIME_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"

namespace VostraKVX {

struct CPUInfo;

// What the CPU backends of one interpreter configuration share: threads and the
// pool's task slot, core binding, per-core-group work weights, the static pool
// and the buffers behind the dynamic allocators.
class CPURuntime : public Runtime {
public:
    // Work share of one core group, fastest group first.
    struct GroupWeight {
        float weight;
        int threads;
    };

    explicit CPURuntime(const Backend::Info& info);
    ~CPURuntime() override;

    CompilerType onQueryCompilerType() const override {
        return COMPILER_LOOP;
    }
    Backend* onCreate(const BackendConfig* config = nullptr, Backend* origin = nullptr) const override;
    void onReset(int numberThread, const BackendConfig* config, bool full) override;
    void onReleaseUnusedMemory(int level) const override;
    float onQueryMemoryMB() override;
    int onQueryStatus(int status) override;
    bool onFillInfo(Backend::Info* info) const override;

    // A new dynamic allocator planning into buffer `index` (0 or 1); the caller owns it.
    BufferAllocator* createDynamicAllocator(int index) const;
    // threadNumber ascending end positions splitting [0, size).
    void divideByGroupWeights(int size, int* ends) const;
    // Binds the pool's threads (the caller being thread 0) by power mode.
    void bindCores();
    void computeGroupWeights() const;

    // The processor record this runtime plans with (the probe's by default);
    // tests give it fabricated core groups. Resets the thread use. Only in the
    // static archive the tests link (engine/CPUInfoOverride.cpp).
    void useCPUInfo(const CPUInfo* info);

    inline int threadNumber() const {
        return mThreadNumber;
    }
    inline int taskIndex() const {
        return mTaskIndex;
    }
    inline bool threadOpen() const {
        return mThreadOpen;
    }
    // The thread count to hand ThreadPool::enqueue right now.
    inline int enqueueThreads() const {
        return mThreadOpen ? mThreadNumber : 1;
    }
    inline int powerMode() const {
        return mPowerMode;
    }
    inline int precisionMode() const {
        return mPrecisionMode;
    }
    inline int memoryMode() const {
        return mMemoryMode;
    }
    inline const std::vector<GroupWeight>& groupWeights() const {
        return mGroupWeights;
    }
    inline const std::shared_ptr<BufferAllocator>& staticAllocator() const {
        return mStaticAllocator;
    }
    inline const std::shared_ptr<BufferAllocator>& savedStaticAllocator() const {
        return mSavedStaticAllocator;
    }
    inline const std::vector<std::shared_ptr<SingleBufferWithAllocator>>& dynamicBuffers() const {
        return mDynamicBuffers;
    }
    inline const std::vector<std::shared_ptr<SingleBufferWithAllocator>>& mmapDynamicBuffers() const {
        return mMmapDynamicBuffers;
    }

private:
    friend class CPUBackend;
    void _resetThreadPool();

    mutable std::shared_ptr<BufferAllocator> mStaticAllocator;
    int mThreadNumber = 1;
    int mTaskIndex = -1;
    bool mThreadOpen = false;
    mutable std::vector<GroupWeight> mGroupWeights;
    mutable int mLastCoreGroupRate = -1;
    int mMemoryMode = 0;
    int mPowerMode = 0;
    int mPrecisionMode = 0;
    void* mSharedContext = nullptr;
    int mBoundThreadId = 0;
    std::vector<std::shared_ptr<SingleBufferWithAllocator>> mDynamicBuffers;
    mutable std::vector<std::shared_ptr<SingleBufferWithAllocator>> mMmapDynamicBuffers;
    mutable std::shared_ptr<CPUBackend::DynamicAllocators> mPendingDynamicAllocators;
    mutable std::shared_ptr<BufferAllocator> mSavedStaticAllocator;
    const CPUInfo* mCPUInfo;
};

// The runtime creator of kind 0.
class CPURuntimeCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override;
    bool onCheckInfo(Backend::Info& info) const override;
};

} // namespace VostraKVX

#endif

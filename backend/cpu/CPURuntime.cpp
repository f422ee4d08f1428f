/*
 * Sets up and shares what CPU backends run on: a thread count with a pool slot, core binding, work
 * weights per core group, a static pool and two dynamic buffers. The constructor and onReset both
 * end in _resetThreadPool, which drops the weights; onCreate computes them again before it builds
 * a backend, and divideByGroupWeights then turns them into end positions. onCreate is const yet
 * swaps pools and buffers through mutable members, so creating a backend can change what later
 * calls see. Allocators handed out hold shared ownership of the buffer or pool they draw from, so
 * they may outlive the runtime.
 */
#include "backend/cpu/CPURuntime.hpp"

#include <stdio.h>
#include <algorithm>
#include <cmath>
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

const int kMaxThreads = 32;
const size_t kAlign = 64;
const size_t kMmapStaticAlign = 32;
// 1 GiB, passed for the mapped static pool where the ordinary static pool passes 0.
const size_t kMmapStaticMinChunk = 1073741824;

// A plan keeps the buffer it lays tensors into alive, whoever goes first.
struct BufferHolder {
    std::shared_ptr<SingleBufferWithAllocator> buffer;
};
class CPUDeferAllocator : private BufferHolder, public DeferBufferAllocator {
public:
    // DeferBufferAllocator receives only the raw pointer, so BufferHolder has to stay the first
    // base: bases are destroyed in reverse order, which keeps the buffer alive through the
    // allocator's own destructor.
    explicit CPUDeferAllocator(const std::shared_ptr<SingleBufferWithAllocator>& buffer)
        : BufferHolder{buffer}, DeferBufferAllocator(buffer.get(), kAlign, nullptr) {
    }
};

// Dynamic memory carved out of the static pool keeps that pool alive; the
// holder is a base declared first, so it goes after the allocator has given
// its chunks back.
struct ParentHolder {
    std::shared_ptr<BufferAllocator> parent;
};
class CPURecurseAllocator : private ParentHolder, public EagerBufferAllocator {
public:
    explicit CPURecurseAllocator(const std::shared_ptr<BufferAllocator>& parent)
        : ParentHolder{parent},
          EagerBufferAllocator(BufferAllocator::Allocator::createRecurse(parent.get()), kAlign, 0) {
    }
};

// Reads the size through the concrete type; an allocator that is not an EagerBufferAllocator, or a
// null one, counts as 0.
size_t _totalSize(const BufferAllocator* allocator) {
    auto eager = dynamic_cast<const EagerBufferAllocator*>(allocator);
    return eager == nullptr ? 0 : eager->totalSize();
}

} // namespace

CPURuntime::CPURuntime(const Backend::Info& info) {
    // A runtime made outside the engine's registration still finds the tables.
    KVXInitCPUKernelTable();
    mCPUInfo = KVXGetCPUInfo();
    auto source = BufferAllocator::Allocator::createDefault();
    mStaticAllocator.reset(new EagerBufferAllocator(source, kAlign, 0));
    // Both buffers draw on the same source as the static pool; createDynamicAllocator picks one of
    // them by index.
    for (int i = 0; i < 2; ++i) {
        mDynamicBuffers.emplace_back(new SingleBufferWithAllocator(source));
    }
    mThreadNumber = info.numThread;
    if (info.user != nullptr) {
        mMemoryMode = info.user->memory;
        mPowerMode = info.user->power;
        mPrecisionMode = info.user->precision;
        mSharedContext = info.user->sharedContext;
    }
    // Has to come last: it clamps mThreadNumber and reads mCPUInfo, both set above.
    _resetThreadPool();
}

// Gives the pool slot back first, then drops the allocators and buffers, with the static pool
// last. Allocators still held elsewhere keep their own reference, so this ends the runtime's share
// and not necessarily the memory.
CPURuntime::~CPURuntime() {
    ThreadPool::releaseWorkIndex(mTaskIndex);
    mTaskIndex = -1;
    mSavedStaticAllocator.reset();
    mPendingDynamicAllocators.reset();
    mMmapDynamicBuffers.clear();
    mDynamicBuffers.clear();
    mGroupWeights.clear();
    mStaticAllocator.reset();
}

void CPURuntime::_resetThreadPool() {
    // Clamps to 1..32: a request for 0 runs with one thread, a request for 64 with 32.
    mThreadNumber = std::max(1, std::min(mThreadNumber, kMaxThreads));
    // The old slot goes back before a new one is requested, so repeated resets hold at most one
    // slot per runtime.
    ThreadPool::releaseWorkIndex(mTaskIndex);
    mTaskIndex = -1;
    mGroupWeights.clear();
    if (mThreadNumber > 1) {
        int cores = mCPUInfo->cpuNumber > 0 ? mCPUInfo->cpuNumber : mThreadNumber;
        // The pool may offer fewer threads than asked for. With fewer than two, or with no free
        // slot, the runtime falls back to one thread and mTaskIndex stays negative.
        mThreadNumber = std::min(mThreadNumber, ThreadPool::init(cores));
        if (mThreadNumber < 2) {
            mThreadNumber = 1;
        } else {
            mTaskIndex = ThreadPool::acquireWorkIndex();
            if (mTaskIndex < 0) {
                KVX_ERROR("The ThreadPool has been used to KVX_THREAD_POOL_MAX_TASKS, can't use thread pool\n");
                mThreadNumber = 1;
            }
        }
    }
    // Forgets the bound thread so that the next bindCores binds again for the new thread count or
    // power mode.
    mBoundThreadId = 0;
}

// Without `full` only the power mode is taken from the config; precision, memory mode and shared
// context stay as they were. Until computeGroupWeights runs again the weights are empty, so work
// is split evenly.
void CPURuntime::onReset(int numberThread, const BackendConfig* config, bool full) {
    if (config != nullptr) {
        mPowerMode = config->power;
        if (full) {
            mPrecisionMode = config->precision;
            mMemoryMode = config->memory;
            mSharedContext = config->sharedContext;
        }
    }
    mThreadNumber = numberThread;
    _resetThreadPool();
    // Forces a recompute even if the rate hint is unchanged, since the weights also depend on the
    // thread count and power mode.
    mLastCoreGroupRate = -1;
}

void CPURuntime::computeGroupWeights() const {
    const int rate = hints.coreGroupRatePercent;
    if (rate == mLastCoreGroupRate) {
        return;
    }
    mGroupWeights.clear();
    if (mThreadNumber < 2 || mPowerMode == BackendConfig::Power_Low) {
        return;
    }
    mLastCoreGroupRate = rate;
    auto& groups = mCPUInfo->groups;
    if (groups.size() < 2) {
        return;
    }
    // Groups are listed slowest first.
    int index = (int)groups.size() - 1;
    // The fastest group is filled first and counts 1.0 per thread. Each slower group multiplies
    // the factor by rate/100 once more. With 5 threads, 3 fast cores, 2 slow ones and a rate of
    // 50, the raw weights are 3 and 0.5 * 2 = 1, normalized to 0.75 and 0.25.
    int threads = std::min(mThreadNumber, (int)groups[index].ids.size());
    mGroupWeights.push_back({(float)threads, threads});
    int counted = threads;
    float sum = (float)threads;
    float factor = 1.0f;
    for (--index; index >= 0 && counted < mThreadNumber; --index) {
        factor = factor * (float)rate * 0.01f;
        int cores = (int)groups[index].ids.size();
        int k = std::min(mThreadNumber - counted, cores);
        mGroupWeights.push_back({factor * (float)k, k});
        counted += cores;
        sum += factor * (float)k;
    }
    for (auto& entry : mGroupWeights) {
        entry.weight = sum > 0.0f ? entry.weight / sum : 0.0f;
    }
}

// Writes mThreadNumber ends, so `ends` needs room for that many. With fewer than two groups the
// split is even and rounded up: size 10 over 4 threads gives 3, 6, 9, 10.
void CPURuntime::divideByGroupWeights(int size, int* ends) const {
    if (mThreadNumber < 1 || ends == nullptr) {
        return;
    }
    size = std::max(size, 0);
    if (mGroupWeights.size() < 2) {
        int share = (size + mThreadNumber - 1) / mThreadNumber;
        ends[0] = share;
        for (int i = 1; i < mThreadNumber; ++i) {
            ends[i] = std::min(ends[i - 1] + share, size);
        }
        return;
    }
    int end = 0;
    int index = 0;
    for (auto& entry : mGroupWeights) {
        if (entry.threads < 1) {
            continue;
        }
        // Rounding up twice can overshoot, so each end is capped at size. Weights 0.75 for 3
        // threads and 0.25 for 2 with size 100 give shares of 25 and 13, hence ends 25, 50, 75,
        // 88, 100.
        int part = (int)std::ceil(entry.weight * (float)size);
        int share = (part + entry.threads - 1) / entry.threads;
        for (int t = 0; t < entry.threads && index < mThreadNumber; ++t) {
            end = std::min(end + share, size);
            ends[index++] = end;
        }
    }
    // Threads beyond the weighted ones get empty parts.
    for (; index < mThreadNumber; ++index) {
        ends[index] = size;
    }
}

void CPURuntime::bindCores() {
    if (mPowerMode == BackendConfig::Power_Normal) {
        return;
    }
    int tid = KVXGetThreadId();
    // The caller acts as thread 0, so a call from another thread must bind again, while repeated
    // calls from the same one return here.
    if (tid == mBoundThreadId) {
        return;
    }
    mBoundThreadId = tid;
    auto& groups = mCPUInfo->groups;
    if (groups.empty()) {
        return;
    }
    std::vector<std::vector<int>> lists(mThreadNumber);
    if (mPowerMode == BackendConfig::Power_High) {
        // Threads fill the groups from the fastest down, and each may run on any core of its
        // group. With groups of 4 slow and 2 fast cores and 5 threads, threads 0 and 1 get the
        // fast pair and threads 2 to 4 the slow four.
        int c = 0;
        for (int g = (int)groups.size() - 1; g >= 0 && c < mThreadNumber; --g) {
            int cores = (int)groups[g].ids.size();
            int count = std::min(cores, mThreadNumber - c);
            for (int t = c; t < c + count; ++t) {
                lists[t] = groups[g].ids;
            }
            c += cores;
        }
    } else {
        for (auto& list : lists) {
            list = groups[0].ids;
        }
    }
    ThreadPool::active(mThreadNumber);
    // The task holds `lists` by reference, so it must have finished before this function returns.
    ThreadPool::enqueue(std::make_pair(
                            [&lists](int t) {
                                // A thread without a core list stays as it is.
                                if (!lists[t].empty()) {
                                    KVXSetCPUAffinity(lists[t].data(), (int)lists[t].size());
                                }
                            },
                            mThreadNumber),
                        mTaskIndex, mThreadNumber);
    ThreadPool::deactive(mThreadNumber);
}

Backend* CPURuntime::onCreate(const BackendConfig* config, Backend* origin) const {
    if (!hints.dynamicMmapPath.empty() && mMmapDynamicBuffers.empty()) {
        auto source = BufferAllocator::Allocator::createMmap(hints.dynamicMmapPath.c_str(), "dynamic", true);
        for (int i = 0; i < 2; ++i) {
            mMmapDynamicBuffers.emplace_back(new SingleBufferWithAllocator(source));
        }
    }
    if (!hints.staticMmapPath.empty() && mSavedStaticAllocator == nullptr) {
        // The earlier pool is kept, not dropped: createDynamicAllocator prefers it, so dynamic
        // memory is not carved out of the mapped static pool. The null check makes the swap happen
        // once.
        mSavedStaticAllocator = mStaticAllocator;
        mStaticAllocator.reset(
            new EagerBufferAllocator(BufferAllocator::Allocator::createMmap(hints.staticMmapPath.c_str(), "static", true),
                                     kMmapStaticAlign, kMmapStaticMinChunk));
    }
    if (origin != nullptr) {
        // Only a CPU backend has dynamic allocators to share.
        auto cpuOrigin = dynamic_cast<CPUBackend*>(origin);
        if (cpuOrigin != nullptr) {
            // Set only while the CPUBackend constructor runs and cleared right after, so the next
            // backend does not inherit this origin's allocators.
            mPendingDynamicAllocators = cpuOrigin->dynamicAllocators();
        }
    }
    computeGroupWeights();
    int precision = config != nullptr ? (int)config->precision : mPrecisionMode;
    int memory = config != nullptr ? (int)config->memory : mMemoryMode;
    auto backend = new CPUBackend(const_cast<CPURuntime*>(this), precision, memory, FORWARD_CPU);
    mPendingDynamicAllocators.reset();
    return backend;
}

// Any index other than 1 means buffer 0. Kind 0 plans into a shared buffer, the mapped ones once
// they exist; other kinds carve chunks out of the static pool and ignore the index.
BufferAllocator* CPURuntime::createDynamicAllocator(int index) const {
    index = index == 1 ? 1 : 0;
    if (hints.allocatorKind == 0) {
        auto& buffers = mMmapDynamicBuffers.empty() ? mDynamicBuffers : mMmapDynamicBuffers;
        return new CPUDeferAllocator(buffers[index]);
    }
    auto parent = mSavedStaticAllocator != nullptr ? mSavedStaticAllocator : mStaticAllocator;
    return new CPURecurseAllocator(parent);
}

// The static pool is asked to release at every level; the dynamic buffers follow only from level
// 100 up.
void CPURuntime::onReleaseUnusedMemory(int level) const {
    mStaticAllocator->release(false);
    if (level >= 100) {
        for (auto& buffer : mDynamicBuffers) {
            buffer->release();
        }
    }
}

float CPURuntime::onQueryMemoryMB() {
    size_t total = _totalSize(mStaticAllocator.get());
    for (auto& buffer : mDynamicBuffers) {
        total += buffer->totalSize();
    }
    return (float)total / 1048576.0f;
}

// Status 0 asks for half-precision arithmetic and 1 for dot-product support; both answer 0 while
// there is no kernel table.
int CPURuntime::onQueryStatus(int status) {
    auto table = KVXGetCPUKernelTable();
    switch (status) {
        case 0:
            return table != nullptr && table->supportFp16Arith ? 1 : 0;
        case 1:
            return table != nullptr && table->supportSdot ? 1 : 0;
        default:
            KVX_ERROR("unsupported interface\n");
            return 0;
    }
}

// Reports the thread count actually in use, which can be lower than the one requested.
bool CPURuntime::onFillInfo(Backend::Info* info) const {
    if (info != nullptr) {
        info->numThread = mThreadNumber;
    }
    return true;
}

Runtime* CPURuntimeCreator::onCreate(const Backend::Info& info) const {
    return new CPURuntime(info);
}

// Accepts every request and clears `reserved` in the caller's struct.
bool CPURuntimeCreator::onCheckInfo(Backend::Info& info) const {
    info.reserved = 0;
    return true;
}

} // namespace VostraKVX

/*
 * Drives a CPURuntime through its public calls and checks thread counts, pool slots, core group
 * weights, core binding and memory-mapped buffers. The ThreadPool is shared by the whole process,
 * so the fixture rebuilds it around each test, and a runtime that wants more than one thread has
 * to hold one of its two task slots. Tests of core groups hand the runtime a made-up CPUInfo,
 * while the binding test builds one from the cores this process may use and reads the masks back
 * from the threads. Work reaches the pool only between an opening and a closing call, either
 * ThreadPool's own or the backend's execute pair.
 */
#include <sched.h>
#include <unistd.h>
#include <stdlib.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Core groups listed slowest first, ids 0, 1, ... in that order.
CPUInfo fakeInfo(const std::vector<int>& coresPerGroup) {
    // For {4, 3, 1} this gives ids 0-3 at 1000, ids 4-6 at 2000 and id 7 at 3000, with cpuNumber
    // 8. The ids are only labels, so such an info suits the weight and clamp tests but not real
    // binding.
    CPUInfo info;
    int id = 0;
    uint32_t freq = 1000;
    for (int cores : coresPerGroup) {
        CPUGroup group;
        group.minFreq = freq / 2;
        group.maxFreq = freq;
        for (int i = 0; i < cores; ++i) {
            group.ids.push_back(id++);
        }
        info.groups.push_back(group);
        freq += 1000;
    }
    info.cpuNumber = id;
    return info;
}

// The probe is replaced after construction, so the thread count a test reads has already been
// settled against the given info. A null info keeps the probe of the real machine, which is enough
// where core groups play no part.
std::unique_ptr<CPURuntime> makeRuntime(int threads, const CPUInfo* info = nullptr, int power = 0) {
    BackendConfig config;
    config.power = (BackendConfig::PowerMode)power;
    std::unique_ptr<CPURuntime> runtime(new CPURuntime(cpuInfo(threads, &config)));
    if (info != nullptr) {
        runtime->useCPUInfo(info);
    }
    return runtime;
}

// Every runtime of a test is gone before its pool is; each test starts with a
// pool of `poolThreads` workers.
class CPURuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Destroying first drops any pool left from before, so the clamp cases can rely on exactly
        // eight threads.
        ThreadPool::destroy();
        ThreadPool::init(8);
    }
    void TearDown() override {
        ThreadPool::destroy();
    }
};

} // namespace

TEST_F(CPURuntimeTest, ThreadCountsAreClampedAndTwoRuntimesShareThePool) {
    struct Case {
        int asked;
        int threads;
        bool slot;
    };
    // Each runtime dies at the end of its pass and gives its slot back. Without that, the two
    // cases that take a slot would leave none for the runtimes below. Counts of one or less become
    // a single thread that needs no slot, and 64 is cut to the pool's 8.
    for (auto k : std::vector<Case>{{0, 1, false}, {-3, 1, false}, {1, 1, false}, {4, 4, true}, {64, 8, true}}) {
        auto runtime = makeRuntime(k.asked);
        EXPECT_EQ(runtime->threadNumber(), k.threads) << k.asked;
        EXPECT_EQ(runtime->taskIndex() >= 0, k.slot) << k.asked;
        Backend::Info info;
        EXPECT_TRUE(runtime->onFillInfo(&info));
        EXPECT_EQ(info.numThread, k.threads);
    }
    // A probe that knows 6 cores caps the threads there.
    auto six = fakeInfo({2, 4});
    auto capped = makeRuntime(8, &six);
    EXPECT_EQ(capped->threadNumber(), 6);

    // Both slots held: a third threaded runtime says so and runs on one thread.
    auto first = makeRuntime(4);
    ASSERT_GE(first->taskIndex(), 0);
    // Until here capped and first hold the two slots, so capped has to go before second can get
    // one.
    capped.reset();
    auto second = makeRuntime(4);
    ASSERT_GE(second->taskIndex(), 0);
    EXPECT_NE(first->taskIndex(), second->taskIndex());
    std::unique_ptr<CPURuntime> third;
    // The runtime is assigned inside the capture because the message comes from its construction,
    // and it is kept for the checks and the reset that follow.
    EXPECT_EQ(kvxtest::captureLog([&] { third = makeRuntime(4); }),
              "The ThreadPool has been used to KVX_THREAD_POOL_MAX_TASKS, can't use thread pool\n");
    EXPECT_EQ(third->threadNumber(), 1);
    EXPECT_EQ(third->taskIndex(), -1);
    // A freed slot serves the next reset.
    first.reset();
    // The null config changes no modes here; the call just asks for four threads again. The second
    // runtime still holds its slot, so the one taken now is the one first gave up.
    third->onReset(4, nullptr, false);
    EXPECT_EQ(third->threadNumber(), 4);
    EXPECT_GE(third->taskIndex(), 0);
}

TEST_F(CPURuntimeTest, GroupWeightsFollowTheRate) {
    // Two groups of 4, 6 threads, rate 50: 4/5 on 4 threads, 1/5 on 2.
    auto twoGroups = fakeInfo({4, 4});
    auto runtime = makeRuntime(6, &twoGroups);
    ASSERT_EQ(runtime->threadNumber(), 6);
    // A group's raw share is its thread count times the rate once for each step down from the
    // fastest group. Here that is 4 * 1 and 2 * 0.5, so 4 and 1 out of 5.
    runtime->computeGroupWeights();
    auto& weights = runtime->groupWeights();
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_EQ(weights[0].threads, 4);
    EXPECT_EQ(weights[1].threads, 2);
    EXPECT_FLOAT_EQ(weights[0].weight, 0.8f);
    EXPECT_FLOAT_EQ(weights[1].weight, 0.2f);
    std::vector<int> ends(6);
    // The result holds running end positions, one per thread, so thread t works from ends[t - 1]
    // to ends[t]. The fast group gets 8 of the 10 items, two per thread, and the slow group gets
    // the other 2, one per thread.
    runtime->divideByGroupWeights(10, ends.data());
    EXPECT_EQ(ends, (std::vector<int>{2, 4, 6, 8, 9, 10}));
    // With no work every end is 0, which overwrites the values of the previous call and leaves
    // each thread an empty range.
    runtime->divideByGroupWeights(0, ends.data());
    EXPECT_EQ(ends, (std::vector<int>(6, 0)));

    // Fastest first 1, 3 and 4 cores, 8 threads: 1 : 1.5 : 1.
    auto threeGroups = fakeInfo({4, 3, 1});
    // The new runtime is built before the assignment frees the old one, so both slots are in use
    // for a moment. The checks below ask the runtime for its weights again, since the earlier
    // reference was taken from the one replaced here.
    runtime = makeRuntime(8, &threeGroups);
    ASSERT_EQ(runtime->threadNumber(), 8);
    runtime->computeGroupWeights();
    ASSERT_EQ(runtime->groupWeights().size(), 3u);
    const int threads[3] = {1, 3, 4};
    // With the rate applied once to the middle group and twice to the slowest, the shares are 1 *
    // 1, 3 * 0.5 and 4 * 0.25, which sum to 3.5.
    const float weights3[3] = {1.0f / 3.5f, 1.5f / 3.5f, 1.0f / 3.5f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runtime->groupWeights()[i].threads, threads[i]);
        EXPECT_NEAR(runtime->groupWeights()[i].weight, weights3[i], 1e-6);
    }
    ends.resize(8);
    // Rounding up hands out 3 items to each of the last four threads, 12 where only 10 remain, so
    // the final end is cut from 37 to 35.
    runtime->divideByGroupWeights(35, ends.data());
    // ceil(10) on 1 thread, ceil(15) on 3, ceil(10) on 4 (3 each).
    EXPECT_EQ(ends, (std::vector<int>{10, 15, 20, 25, 28, 31, 34, 35}));

    // A new rate rebuilds the weights; rate 0 leaves the slow groups nothing.
    RuntimeHints hints;
    hints.coreGroupRatePercent = 0;
    runtime->setHints(hints);
    runtime->computeGroupWeights();
    EXPECT_FLOAT_EQ(runtime->groupWeights()[0].weight, 1.0f);

    // No weights (power mode 2, or one group): equal shares.
    runtime = makeRuntime(4, &twoGroups, 2);
    runtime->computeGroupWeights();
    EXPECT_TRUE(runtime->groupWeights().empty());
    ends.resize(4);
    // Shares are rounded up and cut at the total: 10 over 4 threads is 3 each with 1 left for the
    // last. With 2 items the first two threads take one each and the others get empty ranges.
    runtime->divideByGroupWeights(10, ends.data());
    EXPECT_EQ(ends, (std::vector<int>{3, 6, 9, 10}));
    runtime->divideByGroupWeights(2, ends.data());
    EXPECT_EQ(ends, (std::vector<int>{1, 2, 2, 2}));
}

TEST_F(CPURuntimeTest, StatusQueriesAndCreatorHooks) {
    auto runtime = makeRuntime(1);
    auto table = KVXGetCPUKernelTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(runtime->onQueryStatus(0), table->supportFp16Arith ? 1 : 0);
    EXPECT_EQ(runtime->onQueryStatus(1), table->supportSdot ? 1 : 0);
    // Starting from -1 shows that the 0 checked below was returned by the unknown query.
    int status = -1;
    EXPECT_EQ(kvxtest::captureLog([&] { status = runtime->onQueryStatus(2); }), "unsupported interface\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(runtime->onQueryCompilerType(), Runtime::COMPILER_LOOP);
    EXPECT_FLOAT_EQ(runtime->onQueryMemoryMB(), 0.0f);

    CPURuntimeCreator creator;
    Backend::Info info = cpuInfo(2);
    // A non-zero value is planted so that the check can be seen to clear the field while still
    // accepting the info.
    info.reserved = 77;
    EXPECT_TRUE(creator.onCheckInfo(info));
    EXPECT_EQ(info.reserved, 0);
    std::unique_ptr<Runtime> made(creator.onCreate(info));
    ASSERT_NE(dynamic_cast<CPURuntime*>(made.get()), nullptr);
    EXPECT_EQ(static_cast<CPURuntime*>(made.get())->threadNumber(), 2);
}

TEST_F(CPURuntimeTest, ResetTakesModesFromTheConfig) {
    auto runtime = makeRuntime(2);
    BackendConfig config;
    config.power = BackendConfig::Power_Low;
    config.precision = BackendConfig::Precision_Low;
    config.memory = BackendConfig::Memory_High;
    // The last argument decides whether the precision is taken over. With false the power mode
    // already follows the config but precision stays at 0; with true the same config brings
    // precision to 2.
    runtime->onReset(2, &config, false);
    EXPECT_EQ(runtime->powerMode(), 2);
    EXPECT_EQ(runtime->precisionMode(), 0);
    runtime->onReset(3, &config, true);
    EXPECT_EQ(runtime->precisionMode(), 2);
    EXPECT_EQ(runtime->memoryMode(), 1);
    EXPECT_EQ(runtime->threadNumber(), 3);
    // The backend takes the modes of the config it is made with, else the runtime's.
    std::unique_ptr<Backend> backend(runtime->onCreate());
    EXPECT_EQ(static_cast<CPUBackend*>(backend.get())->precisionMode(), 2);
    BackendConfig other;
    // A default config counts as a config of its own: its precision 0 wins over the 2 that the
    // runtime still holds.
    backend.reset(runtime->onCreate(&other));
    EXPECT_EQ(static_cast<CPUBackend*>(backend.get())->precisionMode(), 0);
}

namespace {

// Lists the cores in the calling thread's mask in ascending order, or nothing if the mask can't be
// read. Reading real ids matters because a process may be confined to some of the machine's cores,
// and binding to others would fail.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> ids;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return ids;
    }
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) {
            ids.push_back(i);
        }
    }
    return ids;
}

// Returns the calling thread's mask as a set, so two masks compare equal whatever order their ids
// were listed in. It has to run on the thread being asked about, which is why threadCpus calls it
// inside the task.
std::set<int> currentCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> ids;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &set)) {
                ids.insert(i);
            }
        }
    }
    return ids;
}

// The cores each pool thread of the runtime may run on; item t runs on thread t.
std::vector<std::set<int>> threadCpus(CPURuntime& runtime) {
    // Sized up front so that each item writes an element of its own and needs no lock. The runtime
    // must hold a slot, as taskIndex is passed on unchecked.
    std::vector<std::set<int>> cpus(runtime.threadNumber());
    ThreadPool::active(runtime.threadNumber());
    ThreadPool::enqueue(std::make_pair([&cpus](int t) { cpus[t] = currentCpus(); }, runtime.threadNumber()),
                        runtime.taskIndex(), runtime.threadNumber());
    ThreadPool::deactive(runtime.threadNumber());
    return cpus;
}

} // namespace

TEST_F(CPURuntimeTest, BindCoresByPowerMode) {
    auto allowed = allowedCpus();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "needs two usable cores";
    }
    // Two groups over real cores: slow first, then fast.
    const int half = (int)std::min<size_t>(4, allowed.size() / 2);
    CPUInfo info;
    CPUGroup slow, fast;
    slow.maxFreq = 1000;
    fast.maxFreq = 2000;
    // Which cores count as slow is decided only by position in the list; the frequencies set above
    // are what the runtime ranks them by.
    for (int i = 0; i < half; ++i) {
        slow.ids.push_back(allowed[i]);
        fast.ids.push_back(allowed[half + i]);
    }
    info.groups = {slow, fast};
    info.cpuNumber = 2 * half;
    const std::set<int> slowSet(slow.ids.begin(), slow.ids.end());
    const std::set<int> fastSet(fast.ids.begin(), fast.ids.end());
    // Taken before the first bindCores that binds, because binding also narrows the mask of the
    // calling thread.
    const std::set<int> everything = currentCpus();

    // Mode 0 binds nothing.
    auto runtime = makeRuntime(2 * half, &info, 0);
    runtime->bindCores();
    for (auto& cpus : threadCpus(*runtime)) {
        EXPECT_EQ(cpus, everything);
    }
    // Mode 1: the fastest group first, then the next one.
    runtime = makeRuntime(std::min(2 * half, half + 2), &info, 1);
    const int threads = runtime->threadNumber();
    runtime->bindCores();
    auto cpus = threadCpus(*runtime);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(cpus[t], t < half ? fastSet : slowSet) << "thread " << t;
    }
    // Mode 2: every thread on the slowest group, and no weights.
    runtime = makeRuntime(threads, &info, 2);
    runtime->bindCores();
    for (auto& set : threadCpus(*runtime)) {
        EXPECT_EQ(set, slowSet);
    }
    runtime->computeGroupWeights();
    EXPECT_TRUE(runtime->groupWeights().empty());

    // The same caller is not bound twice; a reset binds again.
    std::vector<int> all(everything.begin(), everything.end());
    // Widens the caller's mask behind the runtime's back. If the next bindCores did bind again,
    // the mask would shrink to the slow cores.
    KVXSetCPUAffinity(all.data(), (int)all.size());
    runtime->bindCores();
    EXPECT_EQ(currentCpus(), everything);
    runtime->onReset(threads, nullptr, false);
    runtime->bindCores();
    EXPECT_EQ(currentCpus(), slowSet);

    runtime.reset();
    // Gives the test thread its full mask back, since later tests run on it and the threads of
    // their pools inherit its mask.
    KVXSetCPUAffinity(all.data(), (int)all.size());
}

TEST_F(CPURuntimeTest, ExecuteBracketOpensThePool) {
    auto runtime = makeRuntime(4);
    std::unique_ptr<CPUBackend> backend(static_cast<CPUBackend*>(runtime->onCreate()));
    EXPECT_FALSE(runtime->threadOpen());
    // Outside the bracket work is offered to one thread only, even though the runtime owns four.
    EXPECT_EQ(runtime->enqueueThreads(), 1);
    backend->onExecuteBegin();
    EXPECT_TRUE(runtime->threadOpen());
    EXPECT_EQ(runtime->enqueueThreads(), 4);
    std::set<std::thread::id> ids;
    std::mutex lock;
    // The time limit turns a pool that never finishes into a failure. Four items on four threads
    // must show four different ids, so no thread may take two of them.
    kvxtest::finishWithin(120, "a task over the opened pool", [&] {
        ThreadPool::enqueue(std::make_pair(
                                [&](int) {
                                    std::lock_guard<std::mutex> guard(lock);
                                    ids.insert(std::this_thread::get_id());
                                },
                                4),
                            runtime->taskIndex(), runtime->enqueueThreads());
    });
    EXPECT_EQ(ids.size(), 4u);
    backend->onExecuteEnd();
    EXPECT_FALSE(runtime->threadOpen());
}

// Small commands stay on the caller; large ones and those without a size
// spread over the pool, every item once.
TEST_F(CPURuntimeTest, SmallCommandsRunOnTheCaller) {
    auto runtime = makeRuntime(4);
    std::unique_ptr<CPUBackend> backend(static_cast<CPUBackend*>(runtime->onCreate()));
    backend->onExecuteBegin();
    struct Case {
        int64_t elements;
        size_t threads;
    };
    // The limit itself already counts as large: one element fewer stays on the caller. INT64_MAX
    // marks the case that leaves the size argument out.
    for (auto c : {Case{kCpuSerialElements - 1, 1}, Case{kCpuSerialElements, 4}, Case{INT64_MAX, 4}}) {
        std::set<std::thread::id> ids;
        std::vector<int> runs(6, 0);
        std::mutex lock;
        auto body = [&](int i) {
            std::lock_guard<std::mutex> guard(lock);
            ids.insert(std::this_thread::get_id());
            ++runs[i];
        };
        if (c.elements == INT64_MAX) {
            cpuEnqueue(backend.get(), body, 6);
        } else {
            cpuEnqueue(backend.get(), body, 6, c.elements);
        }
        EXPECT_EQ(ids.size(), c.threads) << c.elements;
        EXPECT_EQ(runs, std::vector<int>(6, 1)) << c.elements;
        // The caller takes part in the work as well, so its id is present even when the items are
        // spread.
        EXPECT_TRUE(ids.count(std::this_thread::get_id()) == 1) << c.elements;
    }
    backend->onExecuteEnd();
}

TEST_F(CPURuntimeTest, MemoryMappedPoolsLiveInTheGivenDirectory) {
    kvxtest::TempDir dir;
    {
        // The inner scope destroys the backend and then the runtime before the files are looked
        // for again, while the directory itself outlives both.
        auto runtime = makeRuntime(1);
        RuntimeHints hints;
        hints.dynamicMmapPath = dir.path();
        hints.staticMmapPath = dir.path();
        // The paths must be set before onCreate, because making the backend is what swaps the
        // static allocator for a mapped one and puts the heap one aside.
        runtime->setHints(hints);
        auto heapStatic = runtime->staticAllocator();
        std::unique_ptr<CPUBackend> backend(static_cast<CPUBackend*>(runtime->onCreate()));
        EXPECT_EQ(runtime->savedStaticAllocator(), heapStatic);
        EXPECT_NE(runtime->staticAllocator(), heapStatic);
        EXPECT_EQ(runtime->mmapDynamicBuffers().size(), 2u);

        std::unique_ptr<Tensor> constant(Tensor::createDevice<float>({64}));
        ASSERT_TRUE(backend->onAcquireBuffer(constant.get(), Backend::STORAGE_STATIC));
        // Writing the last element touches the far end of the mapping, so a pool that is too short
        // would show here.
        constant->host<float>()[63] = 1.5f;

        std::unique_ptr<Tensor> planned(Tensor::createDevice<float>({256}));
        // Dynamic memory is only planned between these two calls. The release marks the end of the
        // tensor's use within the plan, and its address is read only after the plan is closed and
        // execution has begun.
        backend->onResizeBegin();
        ASSERT_TRUE(backend->onAcquireBuffer(planned.get(), Backend::STORAGE_DYNAMIC));
        backend->onReleaseBuffer(planned.get(), Backend::STORAGE_DYNAMIC);
        ASSERT_EQ(backend->onResizeEnd(), ERROR_NONE);
        backend->onExecuteBegin();
        ASSERT_NE(planned->host<float>(), nullptr);
        planned->host<float>()[255] = 2.5f;
        backend->onExecuteEnd();
        EXPECT_EQ(access(dir.file("0.dynamic").c_str(), 0), 0);
        EXPECT_EQ(access(dir.file("0.static").c_str(), 0), 0);

        // Leaving the dynamic memory also leaves the mapped static pool.
        EXPECT_TRUE(backend->onReleaseDynamicBuffers());
        constant.reset();
        planned.reset();
    }
    // The files go with the last reference to their pools.
    EXPECT_NE(access(dir.file("0.dynamic").c_str(), 0), 0);
    EXPECT_NE(access(dir.file("0.static").c_str(), 0), 0);
}

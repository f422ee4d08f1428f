/*
 * Splits the items of one task over the calling thread and a fixed set of workers. After init has
 * built the single pool, a runtime takes a slot, raises the counts of the threads it wants and
 * enqueues its tasks. Raised flags hand one item to each worker, and lowered flags tell the caller
 * that the items are done. Sleeping and waking go through mQueueMutex and mCondition, while a
 * running task is tracked by the atomic flags alone. Work without a pool, a slot or a second
 * thread runs serially on the caller.
 */
#include "backend/cpu/ThreadPool.hpp"

#include <sched.h>
#include <system_error>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Orders creation and destruction of the pool.
static std::mutex gThreadPoolMutex;

std::atomic<ThreadPool*> ThreadPool::gInstance{nullptr};

// Counters and flags for all requested threads exist before the first worker starts, because a
// worker reads both as soon as it runs.
ThreadPool::ThreadPool(int numberThread) {
    mNumberThread = numberThread;
    for (int i = 0; i < numberThread; ++i) {
        mActiveCount.push_back(new std::atomic<int>(0));
    }
    mTaskAvailable.assign(KVX_THREAD_POOL_MAX_TASKS, true);
    mTasks.resize(KVX_THREAD_POOL_MAX_TASKS);
    for (auto& slot : mTasks) {
        for (int i = 0; i < numberThread; ++i) {
            slot.flags.push_back(new std::atomic<bool>(false));
        }
    }
    for (int t = 1; t < numberThread; ++t) {
        try {
            mWorkers.emplace_back([this, t]() { _workerLoop(t); });
        } catch (const std::system_error&) {
            // Work with the threads that did start: the engine throws nothing.
            KVX_ERROR("ThreadPool: could only start %d of %d threads\n", t, numberThread);
            // Stopping at the first failure keeps the worker indices gapless: if 8 threads are
            // asked for and thread 5 fails to start, workers 1 to 4 exist and mNumberThread
            // becomes 5.
            break;
        }
    }
    mNumberThread = (int)mWorkers.size() + 1;
}

// Activations must have been undone first: a worker leaves its spin loop only when its count falls
// below 1, and join waits for that.
ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // Set under the lock, so that a worker cannot test the wait condition and then miss the
        // notification.
        mStop.store(true, std::memory_order_release);
    }
    mCondition.notify_all();
    for (auto& worker : mWorkers) {
        worker.join();
    }
    for (auto& slot : mTasks) {
        for (auto flag : slot.flags) {
            delete flag;
        }
    }
    for (auto count : mActiveCount) {
        delete count;
    }
}

// The first call that creates the pool fixes its size: after init(4) has started all its threads,
// init(8) returns 4 and init(2) returns 2.
int ThreadPool::init(int numberThread) {
    if (numberThread < 2) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(gThreadPoolMutex);
    auto pool = gInstance.load();
    if (pool == nullptr) {
        pool = new ThreadPool(numberThread);
        gInstance.store(pool);
    }
    return numberThread < pool->mNumberThread ? numberThread : pool->mNumberThread;
}

void ThreadPool::destroy() {
    std::lock_guard<std::mutex> lock(gThreadPoolMutex);
    auto pool = gInstance.exchange(nullptr);
    delete pool;
}

int ThreadPool::acquireWorkIndex() {
    auto pool = gInstance.load();
    if (pool == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(pool->mQueueMutex);
    for (int i = 0; i < KVX_THREAD_POOL_MAX_TASKS; ++i) {
        if (pool->mTaskAvailable[i]) {
            pool->mTaskAvailable[i] = false;
            return i;
        }
    }
    return -1;
}

void ThreadPool::releaseWorkIndex(int index) {
    if (index < 0 || index >= KVX_THREAD_POOL_MAX_TASKS) {
        return;
    }
    auto pool = gInstance.load();
    if (pool == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pool->mQueueMutex);
    pool->mTaskAvailable[index] = true;
}

void ThreadPool::active(int numberThread) {
    auto pool = gInstance.load();
    if (pool == nullptr) {
        return;
    }
    // Counters past the pool's threads do not exist.
    const int count = numberThread < pool->mNumberThread ? numberThread : pool->mNumberThread;
    {
        // Under the lock, so that no worker can test its counter and then miss
        // the wake-up.
        std::lock_guard<std::mutex> lock(pool->mQueueMutex);
        // Index 0 is counted too, though its item runs on the calling thread and no worker reads
        // that counter.
        for (int i = 0; i < count; ++i) {
            pool->mActiveCount[i]->fetch_add(1, std::memory_order_acq_rel);
        }
    }
    pool->mCondition.notify_all();
}

void ThreadPool::deactive(int numberThread) {
    auto pool = gInstance.load();
    if (pool == nullptr || numberThread < 1) {
        return;
    }
    const int count = numberThread < pool->mNumberThread ? numberThread : pool->mNumberThread;
    // Spinning workers see the drop themselves: no lock, no notification.
    for (int i = 0; i < count; ++i) {
        pool->mActiveCount[i]->fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::enqueue(Task&& task, int index, int threadNumber) {
    if (!task.first) {
        return;
    }
    const int count = task.second;
    if (index >= 0 && index < KVX_THREAD_POOL_MAX_TASKS && count > 1) {
        auto pool = gInstance.load();
        if (pool != nullptr) {
            pool->enqueueInternal(std::move(task), index, threadNumber);
            return;
        }
    }
    for (int i = 0; i < count; ++i) {
        task.first(i);
    }
}

void ThreadPool::enqueueInternal(Task&& task, int index, int threadNumber) {
    const int count = task.second;
    // Flags past the pool's threads do not exist.
    if (threadNumber > mNumberThread) {
        threadNumber = mNumberThread;
    }
    if (threadNumber <= 1) {
        for (int i = 0; i < count; ++i) {
            task.first(i);
        }
        return;
    }
    // Only the holder of the slot writes it, and only while none of its flags
    // is raised, so no lock is needed.
    Slot& slot = mTasks[index];
    int n = count;
    if (count > threadNumber) {
        // Thread t runs items t, t + threadNumber, ...; the caller's task
        // outlives the wrapper because this call waits for every item.
        auto& body = task.first;
        // With 10 items and 4 threads, thread 1 runs items 1, 5 and 9, and thread 3 runs items 3
        // and 7.
        const int step = threadNumber;
        slot.task.first = [&body, count, step](int t) {
            for (int i = t; i < count; i += step) {
                body(i);
            }
        };
        slot.task.second = step;
        n = step;
    } else {
        slot.task = std::move(task);
    }
    for (int t = 1; t < n; ++t) {
        // The release store publishes slot.task, written above, to the worker whose acquire load
        // sees the flag raised.
        slot.flags[t]->store(true, std::memory_order_release);
    }
    slot.task.first(0);
    // A lowered flag (acquire) shows every write of that worker's item.
    for (int t = 1; t < n;) {
        // A raised flag restarts the scan at 1, so the loop ends only after a pass that found
        // every flag lowered.
        if (slot.flags[t]->load(std::memory_order_acquire)) {
            sched_yield();
            t = 1;
        } else {
            ++t;
        }
    }
    sched_yield();
}

// The inner loop polls both slots while the worker is activated; the outer one sleeps until a
// count rises or the pool stops.
void ThreadPool::_workerLoop(int index) {
    auto& active = *mActiveCount[index];
    while (!mStop.load(std::memory_order_acquire)) {
        while (active.load(std::memory_order_acquire) >= 1) {
            for (auto& slot : mTasks) {
                auto& flag = *slot.flags[index];
                if (flag.load(std::memory_order_acquire)) {
                    slot.task.first(index);
                    // Lowered only after the item has returned, since from then on the caller may
                    // leave enqueue and destroy what the task refers to.
                    flag.store(false, std::memory_order_release);
                }
            }
            sched_yield();
        }
        std::unique_lock<std::mutex> lock(mQueueMutex);
        mCondition.wait(lock, [&]() {
            return mStop.load(std::memory_order_acquire) || active.load(std::memory_order_acquire) > 0;
        });
    }
}

} // namespace VostraKVX

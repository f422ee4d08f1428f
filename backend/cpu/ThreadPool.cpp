#include "backend/cpu/ThreadPool.hpp"

#include <sched.h>
#include <chrono>
#include <stdio.h>
#include <system_error>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Orders creation and destruction of the pool.
static std::mutex gThreadPoolMutex;

std::atomic<ThreadPool*> ThreadPool::gInstance{nullptr};

ThreadPool::ThreadPool(int numberThread) {
    mNumberThread = numberThread;
    for (int i = 0; i < numberThread; ++i) {
        mActiveCount.push_back(new std::atomic<int>(0));
    }
    mTaskAvailable.assign(KVX_THREAD_POOL_MAX_TASKS, true);
    for (int t = 1; t < numberThread; ++t) {
        try {
            mWorkers.emplace_back([this, t]() { _workerLoop(t); });
        } catch (const std::system_error&) {
            // Work with the threads that did start.
            KVX_ERROR("ThreadPool: could only start %d of %d threads\n", t, numberThread);
            break;
        }
    }
    mNumberThread = (int)mWorkers.size() + 1;
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mStop.store(true, std::memory_order_release);
    }
    mCondition.notify_all();
    for (auto& worker : mWorkers) {
        worker.join();
    }
    for (auto count : mActiveCount) {
        delete count;
    }
}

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
    int count = numberThread < (int)pool->mActiveCount.size() ? numberThread : (int)pool->mActiveCount.size();
    // Sleeping workers stay asleep: the next ticket wakes them.
    for (int i = 0; i < count; ++i) {
        pool->mActiveCount[i]->fetch_add(1, std::memory_order_acq_rel);
    }
}

// An unmatched deactive must not drive a counter below zero.
void ThreadPool::_lowerActivity(std::atomic<int>& counter) {
    int value = counter.load(std::memory_order_acquire);
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) {
    }
}

void ThreadPool::deactive(int numberThread) {
    auto pool = gInstance.load();
    if (pool == nullptr || numberThread < 1) {
        return;
    }
    int count = numberThread < (int)pool->mActiveCount.size() ? numberThread : (int)pool->mActiveCount.size();
    for (int i = 0; i < count; ++i) {
        _lowerActivity(*pool->mActiveCount[i]);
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

namespace {

// A short wait inside a spin: the processor's hint, no system call.
inline void _relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Spin iterations between yields of the processor to other threads, and how
// long an idle worker spins before it sleeps (longer while a user keeps it active).
const int kSpinsPerYield = 16;
const auto kIdleSpin = std::chrono::microseconds(50);
const auto kActiveIdleSpin = std::chrono::microseconds(500);

} // namespace

void ThreadPool::enqueueInternal(Task&& task, int index, int threadNumber) {
    const int count = task.second;
    if (threadNumber > mNumberThread) {
        threadNumber = mNumberThread;
    }
    if (threadNumber <= 1) {
        for (int i = 0; i < count; ++i) {
            task.first(i);
        }
        return;
    }
    // Only the holder of the slot writes it, and only while no item of it runs;
    // the caller's task lives until this call returns.
    Slot& slot = mTasks[index];
    const int parts = count < threadNumber ? count : threadNumber;
    slot.body = &task.first;
    slot.count = count;
    slot.pending.store(parts - 1, std::memory_order_relaxed);
    const uint64_t generation = (slot.ticket.load(std::memory_order_relaxed) >> 32) + 1;
    // The hand-off: one store; sleeping workers are woken only when there are any.
    slot.ticket.store(generation << 32 | (uint64_t)parts, std::memory_order_seq_cst);
    // A full fence between the store and the load: without it an emulator on a
    // host that reorders stores after loads can miss a worker going to sleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (mSleeping.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(mQueueMutex); }
        mCondition.notify_all();
    }
    for (int i = 0; i < count; i += parts) {
        task.first(i);
    }
    for (int spins = 1; slot.pending.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins % kSpinsPerYield == 0) {
            sched_yield();
        } else {
            _relax();
        }
    }
}

bool ThreadPool::_hasNewTicket(const uint64_t* seen) const {
    for (int s = 0; s < KVX_THREAD_POOL_MAX_TASKS; ++s) {
        if ((mTasks[s].ticket.load(std::memory_order_seq_cst) >> 32) != seen[s]) {
            return true;
        }
    }
    return false;
}

void ThreadPool::_workerLoop(int index) {
    auto& active = *mActiveCount[index];
    uint64_t seen[KVX_THREAD_POOL_MAX_TASKS] = {};
    auto idleSince = std::chrono::steady_clock::now();
    int spins = 0;
    while (!mStop.load(std::memory_order_acquire)) {
        bool ran = false;
        for (int s = 0; s < KVX_THREAD_POOL_MAX_TASKS; ++s) {
            Slot& slot = mTasks[s];
            const uint64_t ticket = slot.ticket.load(std::memory_order_acquire);
            if ((ticket >> 32) == seen[s]) {
                continue;
            }
            seen[s] = ticket >> 32;
            const int parts = (int)(ticket & 0xffffffffu);
            // A ticket this worker has a part of cannot be replaced before the
            // part is done, so body and count below belong to it.
            if (index < parts) {
                const auto& body = *slot.body;
                const int count = slot.count;
                for (int i = index; i < count; i += parts) {
                    body(i);
                }
                slot.pending.fetch_sub(1, std::memory_order_acq_rel);
                ran = true;
            }
        }
        if (ran) {
            spins = 0;
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (++spins % kSpinsPerYield != 0) {
            _relax();
            continue;
        }
        const auto limit = active.load(std::memory_order_acquire) > 0 ? kActiveIdleSpin : kIdleSpin;
        if (std::chrono::steady_clock::now() - idleSince < limit) {
            sched_yield();
            continue;
        }
        // Counted as sleeping before the tickets are checked, so a caller that
        // publishes after the check sees the count and wakes this worker.
        std::unique_lock<std::mutex> lock(mQueueMutex);
        mSleeping.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        mCondition.wait(lock, [&]() { return mStop.load(std::memory_order_acquire) || _hasNewTicket(seen); });
        mSleeping.fetch_sub(1, std::memory_order_seq_cst);
        spins = 0;
        idleSince = std::chrono::steady_clock::now();
    }
}

} // namespace VostraKVX

#ifndef VOSTRAKVX_THREADPOOL_HPP
#define VOSTRAKVX_THREADPOOL_HPP

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdint.h>
#include <thread>
#include <utility>
#include <vector>
#include <VostraKVX/KVXDefine.h>

#define KVX_THREAD_POOL_MAX_TASKS 2

namespace VostraKVX {

// The process-wide pool through which threaded CPU executions split their
// loops. Item 0 of a task runs on the calling thread, item t on worker t.
// Each multi-threaded runtime holds one of the two task slots.
class KVX_PUBLIC ThreadPool {
public:
    // A body over the work-item index, and the number of work items.
    typedef std::pair<std::function<void(int)>, int> Task;

    // Creates the pool on the first call with 2 or more threads; returns the
    // threads a caller may use (1 without a pool).
    static int init(int numberThread);
    static void destroy();

    // A free task slot, or -1 when both are held or there is no pool.
    static int acquireWorkIndex();
    static void releaseWorkIndex(int index);

    // Makes the first numberThread workers spin longer for tasks before they
    // sleep, until deactive; workers take tasks whether active or not.
    static void active(int numberThread);
    static void deactive(int numberThread);

    // Runs every work item once and returns when all have finished.
    static void enqueue(Task&& task, int index, int threadNumber);

private:
    // One task slot. The holder writes body, count and parts, then publishes
    // them with one store to `ticket` (generation << 32 | parts); worker t < parts
    // runs items t, t + parts, ... and counts `pending` down.
    struct Slot {
        const std::function<void(int)>* body = nullptr;
        int count = 0;
        alignas(64) std::atomic<uint64_t> ticket{0};
        alignas(64) std::atomic<int> pending{0};
    };

    explicit ThreadPool(int numberThread);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueueInternal(Task&& task, int index, int threadNumber);
    void _workerLoop(int index);
    bool _hasNewTicket(const uint64_t* seen) const;
    static void _lowerActivity(std::atomic<int>& counter);

    std::vector<std::thread> mWorkers;
    std::vector<bool> mTaskAvailable;
    std::atomic<bool> mStop{false};
    Slot mTasks[KVX_THREAD_POOL_MAX_TASKS];
    std::condition_variable mCondition;
    std::mutex mQueueMutex;
    // Workers asleep on mCondition; a new ticket wakes them only when nonzero.
    std::atomic<int> mSleeping{0};
    int mNumberThread = 0;
    std::vector<std::atomic<int>*> mActiveCount;

    static std::atomic<ThreadPool*> gInstance;
};

} // namespace VostraKVX

#endif

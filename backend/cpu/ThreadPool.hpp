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
// Each multi-threaded runtime holds one of the two task slots. Workers spin
// (yielding) while some runtime has them activated and sleep otherwise.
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

    // Counts one more (one less) runtime using threads 0 .. numberThread-1;
    // a worker serves the slots only while its count is at least 1.
    static void active(int numberThread);
    static void deactive(int numberThread);

    // Runs every work item once and returns when all have finished. Threads
    // beyond 1 must be activated by the caller for the whole call.
    static void enqueue(Task&& task, int index, int threadNumber);

private:
    // The task last stored in a slot, and one flag per thread index: raised by
    // the slot's holder, lowered by worker t once it has run its item.
    struct Slot {
        Task task;
        std::vector<std::atomic<bool>*> flags;
    };

    explicit ThreadPool(int numberThread);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueueInternal(Task&& task, int index, int threadNumber);
    void _workerLoop(int index);

    std::vector<std::thread> mWorkers;
    std::vector<bool> mTaskAvailable;
    std::atomic<bool> mStop{false};
    std::vector<Slot> mTasks;
    std::condition_variable mCondition;
    std::mutex mQueueMutex;
    int mNumberThread = 0;
    std::vector<std::atomic<int>*> mActiveCount;

    static std::atomic<ThreadPool*> gInstance;
};

} // namespace VostraKVX

#endif

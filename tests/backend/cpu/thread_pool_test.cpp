/*
 * Tests the static ThreadPool: its sizing, its two task slots, how items are spread over threads,
 * and how activation lets workers serve or block. A user takes a slot, activates a number of
 * threads, enqueues tasks under that slot, then deactivates and gives the slot back; with slot -1
 * the work stays on the calling thread. Items record which thread ran them and how often, and the
 * tests read those records after enqueue returns, so they depend on enqueue waiting for its items.
 * The pool is shared by the whole process, so the fixture destroys it around each test.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/ThreadPool.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::finishWithin;

namespace {

// Per-item record of one enqueue.
struct Record {
    // The vectors get their final size here because atomics can be neither copied nor moved, so
    // the vector of counters could not grow later. The counters are set to 0 explicitly rather
    // than relying on what default construction leaves.
    explicit Record(int count) : runs(count), thread(count), ticket(count) {
        for (auto& r : runs) {
            r.store(0);
        }
    }
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> thread;
    std::vector<int> ticket;
    // Numbers the items in the order they ran. Comparing two tickets taken on the same thread
    // shows which item came first there.
    std::atomic<int> next{0};

    // The task captures this, so the Record must outlive the enqueue. Only runs and next are
    // atomic: thread and ticket are plain, which works because each item writes just its own
    // index.
    ThreadPool::Task task() {
        return ThreadPool::Task(
            [this](int i) {
                runs[i].fetch_add(1);
                thread[i] = std::this_thread::get_id();
                ticket[i] = next.fetch_add(1);
            },
            (int)runs.size());
    }
    // Also true for a record with no items, which lets the count 0 cases pass.
    bool allOnce() const {
        for (auto& r : runs) {
            if (r.load() != 1) {
                return false;
            }
        }
        return true;
    }
};

bool emulated() {
    // Only the presence of the variable counts, not its value. Tests use it to run fewer rounds.
    return getenv("QEMU_CPU") != nullptr;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes a pool left by earlier code in the process, so that the first init in a test
        // decides the size.
        ThreadPool::destroy();
    }
    void TearDown() override {
        finishWithin(120, "destroy", []() { ThreadPool::destroy(); });
    }
};

} // namespace

TEST_F(ThreadPoolTest, InitSizesThePoolOnce) {
    // A request for 0 or 1 threads yields 1 and leaves no pool, hence the -1 from
    // acquireWorkIndex. The init with 8 creates the pool; later calls return the smaller of the
    // request and 8, so 4 gives 4 and 16 gives 8 without growing it.
    EXPECT_EQ(ThreadPool::init(0), 1);
    EXPECT_EQ(ThreadPool::init(1), 1);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), -1);
    EXPECT_EQ(ThreadPool::init(8), 8);
    EXPECT_EQ(ThreadPool::init(4), 4);
    EXPECT_EQ(ThreadPool::init(16), 8);
    EXPECT_EQ(ThreadPool::init(1), 1);
}

TEST_F(ThreadPoolTest, TwoTaskSlots) {
    ThreadPool::releaseWorkIndex(0); // no pool: nothing happens
    ASSERT_EQ(ThreadPool::init(4), 4);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), 0);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), 1);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), -1);
    ThreadPool::releaseWorkIndex(0);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), 0);
    // Neither index names a slot. Both calls have to be ignored: slots 0 and 1 are still taken, so
    // the next acquire must fail.
    ThreadPool::releaseWorkIndex(-1);
    ThreadPool::releaseWorkIndex(5);
    EXPECT_EQ(ThreadPool::acquireWorkIndex(), -1);
}

TEST_F(ThreadPoolTest, RunsOnTheCallerInOrderWhenNotSpread) {
    struct Case {
        bool pool;
        int index, count, threads;
    };
    // Each case has one reason not to spread: no slot, a single item, one thread, no pool, no
    // items, and an index that is not a slot.
    const Case cases[] = {
        {true, -1, 6, 4}, {true, 0, 1, 4}, {true, 0, 6, 1}, {false, 0, 6, 4}, {true, 0, 0, 4}, {true, 7, 6, 4},
    };
    for (auto& c : cases) {
        ThreadPool::destroy();
        if (c.pool) {
            ASSERT_EQ(ThreadPool::init(4), 4);
            ASSERT_EQ(ThreadPool::acquireWorkIndex(), 0);
            ThreadPool::active(4);
        }
        // Plain vectors without a lock are enough only because the items are expected to stay on
        // the calling thread.
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        ThreadPool::enqueue(ThreadPool::Task(
                                [&](int i) {
                                    order.push_back(i);
                                    threads.push_back(std::this_thread::get_id());
                                },
                                c.count),
                            c.index, c.threads);
        std::vector<int> expected;
        for (int i = 0; i < c.count; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(order, expected) << "index " << c.index << " count " << c.count << " threads " << c.threads;
        for (auto& id : threads) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
        // Also reached in the case without a pool, where the call must have no effect.
        ThreadPool::deactive(4);
    }
}

TEST_F(ThreadPoolTest, ItemTRunsOnWorkerT) {
    ASSERT_EQ(ThreadPool::init(4), 4);
    const int slot = ThreadPool::acquireWorkIndex();
    ASSERT_EQ(slot, 0);
    ThreadPool::active(4);
    finishWithin(120, "spread tasks", [&]() {
        // More items than threads: thread t runs t, t + 4, ... in order.
        Record wide(10);
        // With 10 items, thread 0 gets 0, 4, 8, thread 1 gets 1, 5, 9, thread 2 gets 2, 6 and
        // thread 3 gets 3, 7. Item i is therefore compared with item i % 4 for the thread and with
        // item i - 4 for the order.
        ThreadPool::enqueue(wide.task(), slot, 4);
        EXPECT_TRUE(wide.allOnce());
        std::set<std::thread::id> distinct;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(wide.thread[i], wide.thread[i % 4]) << "item " << i;
            if (i >= 4) {
                EXPECT_GT(wide.ticket[i], wide.ticket[i - 4]) << "item " << i;
            }
            distinct.insert(wide.thread[i]);
        }
        EXPECT_EQ(distinct.size(), 4u);
        // The caller acts as thread 0, so a pool of 4 needs only three workers.
        EXPECT_EQ(wide.thread[0], std::this_thread::get_id());

        // As many items as threads, or fewer: item t on the same worker t,
        // every time (the core binding pins worker t this way).
        for (int round = 0; round < 5; ++round) {
            Record exact(4);
            ThreadPool::enqueue(exact.task(), slot, 4);
            EXPECT_TRUE(exact.allOnce());
            for (int t = 0; t < 4; ++t) {
                EXPECT_EQ(exact.thread[t], wide.thread[t]) << "item " << t << " round " << round;
            }
            Record fewer(3);
            ThreadPool::enqueue(fewer.task(), slot, 4);
            EXPECT_TRUE(fewer.allOnce());
            for (int t = 0; t < 3; ++t) {
                EXPECT_EQ(fewer.thread[t], wide.thread[t]) << "item " << t << " round " << round;
            }
        }
    });
    ThreadPool::deactive(4);
    ThreadPool::releaseWorkIndex(slot);
}

TEST_F(ThreadPoolTest, EveryItemRunsExactlyOnce) {
    ASSERT_EQ(ThreadPool::init(4), 4);
    const int slot = ThreadPool::acquireWorkIndex();
    ThreadPool::active(4);
    finishWithin(120, "item counts", [&]() {
        for (int threads = 1; threads <= 6; ++threads) { // 5 and 6 exceed the pool
            // The range covers no items, fewer items than threads, exact multiples and uneven
            // remainders. Item 0 must run on the caller whenever there is one.
            for (int count = 0; count <= 37; ++count) {
                Record record(count);
                ThreadPool::enqueue(record.task(), slot, threads);
                ASSERT_TRUE(record.allOnce()) << "count " << count << " threads " << threads;
                if (count > 0) {
                    EXPECT_EQ(record.thread[0], std::this_thread::get_id());
                }
            }
        }
    });
    ThreadPool::deactive(4);
}

TEST_F(ThreadPoolTest, TwoUsersShareThePoolAndAThirdRunsAlone) {
    ASSERT_EQ(ThreadPool::init(4), 4);
    const int rounds = emulated() ? 50 : 500;
    std::atomic<int> acquired{0};
    // The start value -2 differs from each result expected of acquireWorkIndex, so a user that
    // stored nothing would show up in the final comparison.
    std::vector<int> slots(3, -2);
    // Ints rather than bools: vector<bool> packs its elements into shared words, and users writing
    // neighbouring entries at once would race.
    std::vector<int> ok(3, 0);
    finishWithin(120, "three users", [&]() {
        std::vector<std::thread> users;
        for (int u = 0; u < 3; ++u) {
            users.emplace_back([&, u]() {
                const int slot = ThreadPool::acquireWorkIndex();
                slots[u] = slot;
                acquired.fetch_add(1);
                // Holds each user until the three have asked for a slot. Otherwise a fast user
                // could finish and release its slot, and the third would receive it instead of -1.
                while (acquired.load() < 3) {
                    std::this_thread::yield();
                }
                const int threads = slot >= 0 ? 4 : 1;
                if (slot >= 0) {
                    ThreadPool::active(threads);
                }
                bool good = true;
                for (int r = 0; r < rounds; ++r) {
                    // Gives 1 to 13 items, differing between users: round 2 of user 1 has 1 + 15 %
                    // 13 = 3.
                    const int count = 1 + (r * 7 + u) % 13;
                    std::vector<std::atomic<int>> hits(count);
                    for (auto& h : hits) {
                        h.store(0);
                    }
                    std::atomic<bool> offThread{false};
                    const auto self = std::this_thread::get_id();
                    ThreadPool::enqueue(ThreadPool::Task(
                                            [&](int i) {
                                                hits[i].fetch_add(1);
                                                if (std::this_thread::get_id() != self) {
                                                    offThread.store(true);
                                                }
                                            },
                                            count),
                                        slot, threads);
                    for (auto& h : hits) {
                        good = good && h.load() == 1;
                    }
                    // The user without a slot must have run its items on its own thread.
                    if (slot < 0) {
                        good = good && !offThread.load();
                    }
                }
                if (slot >= 0) {
                    ThreadPool::deactive(threads);
                    ThreadPool::releaseWorkIndex(slot);
                }
                ok[u] = good ? 1 : 0;
            });
        }
        for (auto& user : users) {
            user.join();
        }
    });
    // Which user gets which slot depends on timing, so only the collection of results is compared.
    std::multiset<int> got(slots.begin(), slots.end());
    EXPECT_EQ(got, (std::multiset<int>{-1, 0, 1}));
    EXPECT_EQ(ok, std::vector<int>(3, 1));
}

// Each thread index counts the runtimes that activated it: a worker serves
// while its count is at least 1, whoever raised it.
TEST_F(ThreadPoolTest, ActivationsAreCountedPerThread) {
    ASSERT_EQ(ThreadPool::init(4), 4);
    const int slotA = ThreadPool::acquireWorkIndex();
    const int slotB = ThreadPool::acquireWorkIndex();
    finishWithin(120, "counted activations", [&]() {
        // Two activations, one withdrawn: the workers still serve.
        ThreadPool::active(4);
        ThreadPool::active(4);
        // The counts go from {2, 2, 2, 2} to {1, 1, 1, 1}, still enough for each worker to serve.
        ThreadPool::deactive(4);
        Record first(4);
        ThreadPool::enqueue(first.task(), slotA, 4);
        EXPECT_TRUE(first.allOnce());
        std::set<std::thread::id> distinct(first.thread.begin(), first.thread.end());
        EXPECT_EQ(distinct.size(), 4u);

        // B activates two threads, A leaves: counts {1, 1, 0, 0}, and B's
        // item 1 still runs on worker 1.
        ThreadPool::active(2);
        // The counts were {2, 2, 1, 1} before this call. Since B activated first, worker 1 never
        // falls to 0 in between.
        ThreadPool::deactive(4);
        Record second(2);
        ThreadPool::enqueue(second.task(), slotB, 2);
        EXPECT_TRUE(second.allOnce());
        EXPECT_EQ(second.thread[0], std::this_thread::get_id());
        // The two tasks use different slots, yet item 1 lands on the same thread: the worker
        // follows from the item, not from the slot.
        EXPECT_EQ(second.thread[1], first.thread[1]);
        ThreadPool::deactive(2);

        // Counts asked for past the pool's threads touch only its own.
        ThreadPool::active(12);
        Record third(4);
        ThreadPool::enqueue(third.task(), slotA, 4);
        EXPECT_TRUE(third.allOnce());
        ThreadPool::deactive(12);
    });
}

namespace {

double processCpuMs() {
    timespec now;
    // This clock adds up the processor time of the threads in the process, so spinning workers
    // show even while the calling thread sleeps. A reading of 1 s and 500,000,000 ns becomes 1500
    // ms.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Processor time the process uses while the test thread sleeps `ms`.
double cpuMsWhileSleeping(int ms) {
    const double start = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return processCpuMs() - start;
}

} // namespace

// Deactivated workers block, so an idle engine uses no processor time, and the
// next activation wakes them. (That activated workers spin instead is not
// checked here: how much processor time they get depends on the machine's load.)
TEST_F(ThreadPoolTest, DeactivatedWorkersBlockAndTheNextActivationWakesThem) {
    ASSERT_EQ(ThreadPool::init(4), 4);
    const int slot = ThreadPool::acquireWorkIndex();
    finishWithin(120, "sleep and wake", [&]() {
        const int cycles = emulated() ? 20 : 100;
        for (int r = 0; r < cycles; ++r) {
            ThreadPool::active(4);
            // Between 4 and 8 items, so each cycle has work for each of the four threads.
            Record record(4 + r % 5);
            ThreadPool::enqueue(record.task(), slot, 4);
            EXPECT_TRUE(record.allOnce()) << "cycle " << r;
            ThreadPool::deactive(4);
            // Only every tenth cycle pauses. The others activate again at once, so wake-ups are
            // tried both on workers that had time to block and on ones that may still be on their
            // way there.
            if (r % 10 == 0) {
                // Long enough for the workers to block.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Gives the workers from the last cycle time to block before the measurement begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Three spinning workers would use up to 600 ms; three blocked ones nothing.
        EXPECT_LT(cpuMsWhileSleeping(200), 40.0);
    });
}

// Many users, slots taken and given back, activations toggled: every item
// runs once. Meant for ThreadSanitizer.
TEST_F(ThreadPoolTest, Stress) {
    ASSERT_EQ(ThreadPool::init(6), 6);
    const int rounds = emulated() ? 100 : 3000;
    std::atomic<bool> good{true};
    finishWithin(300, "stress", [&]() {
        std::vector<std::thread> users;
        for (int u = 0; u < 4; ++u) {
            users.emplace_back([&, u]() {
                for (int r = 0; r < rounds; ++r) {
                    // Users switch every 50 rounds between asking for a slot and working alone,
                    // even and odd users in opposite phase. They are not synchronised, so more
                    // than two may ask at once; whoever gets -1 falls back to one thread.
                    const bool hold = (r / 50 + u) % 2 == 0;
                    const int slot = hold ? ThreadPool::acquireWorkIndex() : -1;
                    // Between 2 and 6 threads, never more than the pool of 6.
                    const int threads = slot >= 0 ? 2 + (r + u) % 5 : 1;
                    if (slot >= 0) {
                        ThreadPool::active(threads);
                    }
                    const int count = (r * 5 + u) % 17;
                    std::vector<int> values(count, 0);
                    // The values are plain ints on purpose of the check: enqueue itself must make
                    // the workers' writes visible to the caller. Adding i + 1 makes item 0 count
                    // too, and an item run twice leaves 2 * (i + 1).
                    ThreadPool::enqueue(ThreadPool::Task([&](int i) { values[i] += i + 1; }, count), slot, threads);
                    for (int i = 0; i < count; ++i) {
                        if (values[i] != i + 1) {
                            good.store(false);
                        }
                    }
                    if (slot >= 0) {
                        ThreadPool::deactive(threads);
                        ThreadPool::releaseWorkIndex(slot);
                    }
                }
            });
        }
        for (auto& user : users) {
            user.join();
        }
    });
    EXPECT_TRUE(good.load());
}

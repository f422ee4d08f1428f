#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include "detector/ScanState.hpp"

namespace {

// Spins until pred holds; false after 10 s (a waiter that never queues).
template <typename Pred>
bool within10s(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// Waiters get the lock in the order they asked for it, whatever order the
// scheduler wakes them in.
TEST(FairLock, HandsOverInTheOrderAsked) {
    quil::FairLock lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    lock.lock();
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&lock, &order, i] {
            std::lock_guard<quil::FairLock> guard(lock);
            order.push_back(i);
        });
        // The holder and i + 1 waiters.
        ASSERT_TRUE(within10s([&] { return lock.queued() == (uint64_t)i + 2; })) << "waiter " << i;
    }
    lock.unlock();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), order);
    EXPECT_EQ(0u, lock.queued());
}

// Mutual exclusion (the thread sanitizer sees a race on count otherwise).
TEST(FairLock, ExcludesEveryOtherHolder) {
    quil::FairLock lock;
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<quil::FairLock> guard(lock);
                ++count;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(20000, count);
}

// Who frees a delegate's handle, and when: the call that replaces it when no
// up-call holds it, otherwise the last up-call to end; an up-call always
// reaches the delegate current when it starts.
TEST(DelegateSlot, LastCountFreesTheHandle) {
    int a = 0, b = 0;
    void* const A = &a;
    void* const B = &b;
    struct Case {
        const char* what;
        int holdsOfA;   // up-calls under way on A when it is replaced
        void* next;     // what replaces A
    };
    const Case cases[] = {
        {"released, no up-call", 0, nullptr},
        {"replaced, no up-call", 0, B},
        {"released from one up-call", 1, nullptr},
        {"replaced during one up-call", 1, B},
        {"released under a nested frame", 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quil::DelegateSlot slot;
        EXPECT_EQ(nullptr, slot.replace(A));
        std::vector<quil::DelegateSlot::Record*> held;
        for (int i = 0; i < c.holdsOfA; ++i) {
            held.push_back(slot.hold());
            ASSERT_NE(nullptr, held.back());
            EXPECT_EQ(A, held.back()->handle);
        }
        void* freed = slot.replace(c.next);
        EXPECT_EQ(c.next == nullptr, slot.empty());
        // The next up-call goes to the new delegate, or nowhere.
        quil::DelegateSlot::Record* after = slot.hold();
        EXPECT_EQ(c.next, after != nullptr ? after->handle : nullptr);
        EXPECT_EQ(nullptr, slot.drop(after));
        if (c.holdsOfA == 0) {
            EXPECT_EQ(A, freed);
            continue;
        }
        EXPECT_EQ(nullptr, freed) << "freed while an up-call runs on it";
        for (size_t i = 0; i + 1 < held.size(); ++i) {
            EXPECT_EQ(nullptr, slot.drop(held[i])) << "freed before the last up-call ended";
        }
        EXPECT_EQ(A, slot.drop(held.back()));
    }
}

// Releasing twice, or with nothing set, frees nothing more; a dropped
// hold on no delegate is a no-operation.
TEST(DelegateSlot, EmptySlotFreesNothing) {
    int a = 0;
    quil::DelegateSlot slot;
    EXPECT_TRUE(slot.empty());
    EXPECT_EQ(nullptr, slot.hold());
    EXPECT_EQ(nullptr, slot.drop(nullptr));
    EXPECT_EQ(nullptr, slot.replace(nullptr));
    EXPECT_EQ(nullptr, slot.replace(&a));
    EXPECT_EQ(&a, slot.replace(nullptr));
    EXPECT_EQ(nullptr, slot.replace(nullptr));
}

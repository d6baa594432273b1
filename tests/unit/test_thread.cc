// Mutexes, condition variables and per-thread data blocks.
#include "kivInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// The first call creates a zero-filled block, and later calls with the same key in the same thread
// return the same address. The 17 stored here must not show up in the second thread's block.
TEST(ThreadData, SameBlockInOneThreadDifferentAcrossThreads) {
    static Kiv_ThreadDataKey key;
    int *first = static_cast<int *>(Kiv_GetThreadData(&key, sizeof(int) * 4));
    EXPECT_EQ(first[0], 0);
    first[0] = 17;
    EXPECT_EQ(Kiv_GetThreadData(&key, sizeof(int) * 4), first);
    EXPECT_EQ(KivThreadDataKeyGet(&key), first);
    // The static key starts at zero, so a nonzero value here shows that the first use set it up.
    EXPECT_NE(key, 0);

    void *other = nullptr;
    int otherValue = -1;
    std::thread t([&] {
        EXPECT_EQ(KivThreadDataKeyGet(&key), nullptr);  // never creates
        int *block = static_cast<int *>(Kiv_GetThreadData(&key, sizeof(int) * 4));
        other = block;
        otherValue = block[0];
    });
    // Both captured locals are read only after the join. From then on, other is compared as an
    // address and not dereferenced.
    t.join();
    EXPECT_NE(other, static_cast<void *>(first));
    EXPECT_EQ(otherValue, 0);
    EXPECT_EQ(first[0], 17);
}

TEST(ThreadData, ManyKeysGrowTheTable) {
    // More keys than the initial table holds, each with its own block.
    static Kiv_ThreadDataKey keys[40];
    std::vector<void *> blocks;
    for (auto &k : keys) {
        // Each block stores the address of its own key, so a block handed out for the wrong key
        // shows up as a mismatch in the second loop.
        auto *b = static_cast<long *>(Kiv_GetThreadData(&k, sizeof(long)));
        *b = reinterpret_cast<long>(&k);
        blocks.push_back(b);
    }
    for (size_t i = 0; i < 40; i++) {
        auto *b = static_cast<long *>(Kiv_GetThreadData(&keys[i], sizeof(long)));
        EXPECT_EQ(static_cast<void *>(b), blocks[i]);
        EXPECT_EQ(*b, reinterpret_cast<long>(&keys[i]));
    }
}

TEST(Mutex, LazilyCreatedMutexSerialisesThreads) {
    static Kiv_Mutex mutex;  // zero until first use
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                Kiv_MutexLock(&mutex);
                // The counter is a plain long, so only the mutex prevents lost updates: 4 threads
                // times 20000 rounds must give exactly 80000.
                counter++;
                Kiv_MutexUnlock(&mutex);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
    Kiv_MutexFinalize(&mutex);
    EXPECT_EQ(mutex, nullptr);
}

TEST(Condition, NotifyWithoutWaitersCreatesNothing) {
    static Kiv_Condition cond;
    Kiv_ConditionNotify(&cond);
    EXPECT_EQ(cond, nullptr);
}

TEST(Condition, TimedWaitReturnsAfterTheTimeout) {
    static Kiv_Condition cond;
    static Kiv_Mutex mutex;
    Kiv_Time timeout = {0, 200000};
    auto start = std::chrono::steady_clock::now();
    Kiv_MutexLock(&mutex);
    // The wait is entered with the mutex held and must return holding it again, or the unlock that
    // follows would be wrong.
    Kiv_ConditionWait(&cond, &mutex, &timeout);
    Kiv_MutexUnlock(&mutex);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Spurious wake-ups are allowed, so only the upper side is firm; the
    // wait must not hang.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    Kiv_ConditionFinalize(&cond);
    Kiv_MutexFinalize(&mutex);
}

TEST(Condition, NotifyWakesAWaiter) {
    static Kiv_Condition cond;
    static Kiv_Mutex mutex;
    bool ready = false;
    std::thread waiter([&] {
        Kiv_MutexLock(&mutex);
        // If the notification comes before this thread waits, ready is already true and the wait
        // is skipped. The loop also absorbs spurious wake-ups.
        while (!ready) {
            Kiv_ConditionWait(&cond, &mutex, nullptr);
        }
        Kiv_MutexUnlock(&mutex);
    });
    // The pause only makes it likely that the waiter is already blocked; either order passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Kiv_MutexLock(&mutex);
    // Changing ready under the mutex keeps the change from falling between the waiter's check and
    // its wait.
    ready = true;
    Kiv_ConditionNotify(&cond);
    Kiv_MutexUnlock(&mutex);
    // This join is the real check, since a lost wake-up would hang here.
    waiter.join();
    SUCCEED();
}

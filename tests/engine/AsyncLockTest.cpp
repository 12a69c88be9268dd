#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/engine/AsyncLock.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"
#include "testing/Eventually.h"
#include "testing/Gate.h"

namespace vt {
namespace {

// Waits (generously) until the lock has n callers in line.
void waitForWaiters(const AsyncLock& lock, std::size_t n) {
    ASSERT_TRUE(testing::eventually([&] { return lock.waitingCount() >= n; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(1)))
        << "waiters never queued";
}

// An ordered record of who got the lock, shared between threads.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard guard(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

TEST(AsyncLock, WaitersGetTheLockInTheOrderTheyAsked) {
    AsyncLock lock;
    Journal journal;
    lock.acquire();
    std::vector<std::thread> threads;
    for (const std::string name : {"A", "B", "C", "D"}) {
        threads.emplace_back([&lock, &journal, name] {
            lock.acquire();
            journal.add(name);
            lock.release();
        });
        waitForWaiters(lock, threads.size());
    }
    lock.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.waitingCount(), 0u);
}

TEST(AsyncLock, ReleaseHandsOverSoALateCallerWaitsBehindTheWaiter) {
    AsyncLock lock;
    Journal journal;
    testing::Gate gate;

    lock.acquire();
    std::thread waiter([&] {
        lock.acquire();
        journal.add("waiter");
        gate.wait();
        lock.release();
    });
    waitForWaiters(lock, 1);
    lock.release();
    // Ownership has already passed: the lock is held and nobody waits, whether or not the
    // waiter's thread has woken yet.
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.waitingCount(), 0u);

    std::thread late([&] {
        lock.acquire();
        journal.add("late");
        lock.release();
    });
    waitForWaiters(lock, 1);
    gate.open();
    waiter.join();
    late.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"waiter", "late"}));
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, CancelledWaiterKeepsItsPlaceAndIsHandedTheLockInTurn) {
    AsyncLock lock;
    Journal journal;
    lock.acquire();
    // Set right before the test hands the lock on: a waiter that gets past acquire() while
    // this is still false was let through without the lock.
    std::atomic<bool> handedOn{false};
    auto first = spawnTask([&] {
        lock.acquire();
        journal.add(!handedOn ? "first (without the lock)" : isCancelled() ? "first (cancelled)" : "first");
        lock.release();
    });
    waitForWaiters(lock, 1);
    auto second = spawnTask([&] {
        lock.acquire();
        journal.add(!handedOn ? "second (without the lock)" : "second");
        lock.release();
    });
    waitForWaiters(lock, 2);

    first.cancel();
    EXPECT_EQ(lock.waitingCount(), 2u) << "cancellation took the waiter out of line";

    handedOn = true;
    lock.release();
    first.value();
    second.value();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first (cancelled)", "second"}));
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, WithLockReleasesOnEveryPathAndPassesResultsAndFailuresOn) {
    AsyncLock lock;
    EXPECT_EQ(lock.withLock([&] {
        EXPECT_TRUE(lock.isLocked());
        return 42;
    }), 42);
    EXPECT_FALSE(lock.isLocked());

    struct BodyFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    try {
        lock.withLock([]() -> int { throw BodyFailure("body failed"); });
        FAIL() << "the body's failure was swallowed";
    } catch (const BodyFailure& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_FALSE(lock.isLocked());

    // A failing body with a waiter behind it still hands the lock on.
    lock.acquire();
    std::thread waiter([&] {
        EXPECT_THROW(lock.withLock([] { throw BodyFailure("again"); }), BodyFailure);
    });
    waitForWaiters(lock, 1);
    lock.release();
    waiter.join();
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, ReleasingAnUnlockedLockLeavesItUnlocked) {
    AsyncLock lock;
    lock.release();
    lock.release();
    EXPECT_FALSE(lock.isLocked());
    lock.acquire();  // would wait for ever if the stray releases had broken the state
    EXPECT_TRUE(lock.isLocked());
    lock.release();
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, ExcludesManyContendingCallers) {
    AsyncLock lock;
    long counter = 0;  // deliberately unsynchronised apart from the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.withLock([&] { ++counter; });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 2000);
    EXPECT_FALSE(lock.isLocked());
}


// A holder that needs pool work to finish while waiters fill every pool worker: each waiting
// worker lends its place, so the holder's work still runs and everyone gets the lock in turn.
TEST(AsyncLock, WaitersFillingEveryPoolWorkerDoNotStarveTheHolder) {
    AsyncLock lock;
    constexpr int waiters = 400;
    lock.acquire();
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    for (int i = 0; i < waiters; ++i) {
        Task<void>::detached(TaskPriority::utility, [&] {
            lock.withLock([] {});
            std::lock_guard guard(mutex);
            if (++done == waiters) changed.notify_all();
        });
    }
    waitForWaiters(lock, 1);
    // The holder's last step is pool work queued behind every waiter.
    Task<void>::detached(TaskPriority::utility, [&] { lock.release(); });
    std::unique_lock guard(mutex);
    if (!changed.wait_for(guard, std::chrono::seconds(120), [&] { return done == waiters; })) {
        // The pool is stuck for good: nothing could end this process cleanly.
        std::fprintf(stderr, "only %d of %d waiters ended: the holder's work never ran\n", done, waiters);
        std::fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_FALSE(lock.isLocked());
}

}  // namespace
}  // namespace vt

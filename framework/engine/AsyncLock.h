#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vt {

// A first-in-first-out lock that may be held across long waits (requests, database work).
// release() hands the lock straight to the oldest waiter, so a late caller can never overtake
// one already in line. Not re-entrant, no owner check, no time-out.
//
// Cancellation does not take a waiter out of line: it is handed the lock in its turn and must
// release it like any owner; the guarded work is what notices the cancellation.
class AsyncLock {
public:
    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Returns once the caller owns the lock. Cannot fail.
    void acquire();
    // Passes the lock to the oldest waiter, or unlocks it. Releasing an unlocked lock does nothing.
    void release();

    // Runs body while owning the lock; the lock is released on every path out.
    template <typename Body>
    auto withLock(Body&& body) -> std::invoke_result_t<Body&> {
        acquire();
        struct Releaser {
            AsyncLock* lock;
            ~Releaser() { lock->release(); }
        } releaser{this};
        return std::forward<Body>(body)();
    }

    // Observers for tests and diagnostics; the answer may be stale at once.
    bool isLocked() const;
    std::size_t waitingCount() const;

private:
    struct Waiter {
        bool granted = false;
        std::condition_variable wake;
    };

    // Guards only the two fields below and is never held while a waiter sleeps, so a waiting
    // caller does not keep release() or other callers from running.
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vt

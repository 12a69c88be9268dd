#pragma once

// A gate that test threads wait at until the test opens it by hand.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/tasks/Cancellation.h"

namespace vt::testing {

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

    // Waits until the gate opens or the limit passes; true when it opened.
    bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

    // Waits until the gate opens; cancellable like any other wait of a task.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs once before the wait can be cancelled and again, under the lock,
        // right before the thread blocks: from the second run on, the waiter is counted.
        int runs = 0;
        waitCancellable(lock, cv_, [this, &runs] {
            if (++runs == 2) ++blocked_;
            return open_;
        });
    }

    // Waiters of wait() that are blocked (or were) on the closed gate, ready to be woken by
    // cancellation.
    int blocked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int blocked_ = 0;
};

}  // namespace vt::testing

#include "framework/engine/AsyncLock.h"

#include "platform/tasks/Cancellation.h"

namespace vt {

void AsyncLock::acquire() {
    std::unique_lock guard(mutex_);
    if (!locked_) {
        locked_ = true;
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    // Deliberately not woken by cancellation: a cancelled waiter keeps its place in line. The
    // holder may need pool work to finish, so a waiting worker lends its place.
    const tasks::detail::BlockingWait blocking;
    waiter->wake.wait(guard, [&] { return waiter->granted; });
}

void AsyncLock::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        // locked_ stays true: ownership passes straight to the oldest waiter.
        next->granted = true;
        // Notify under the mutex: the waiter cannot leave its wait (and free the condition
        // variable) before this call returns.
        next->wake.notify_one();
    }
}

bool AsyncLock::isLocked() const {
    std::lock_guard guard(mutex_);
    return locked_;
}

std::size_t AsyncLock::waitingCount() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

}  // namespace vt

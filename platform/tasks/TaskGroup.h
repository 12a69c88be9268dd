#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/tasks/Task.h"

namespace vt {

// Parallel child tasks with a bounded number of lanes. Children inherit the cancellation of the
// task that made the group, and the group's own. At most `lanes` children run at once (0 means
// no bound); the others wait in order. next() hands back finished children one at a time in
// the order they finished; the first failure cancels every sibling, waits for the running ones
// to end and is then rethrown. Children not yet started when the group is cancelled end with
// CancellationError without running.
//
// The group is used from the thread that made it. Leaving its scope waits for the children that
// are still running (and cancels them first when the scope is left by an exception).
template <typename T>
class TaskGroup {
public:
    explicit TaskGroup(std::size_t lanes = 0) : shared_(std::make_shared<Shared>()) {
        shared_->lanes = lanes;
        shared_->context.priority = currentPriority();
        std::stop_token parent = currentStopToken();
        if (parent.stop_possible()) link_.emplace(parent, tasks::detail::ForwardStop{shared_->context.source});
    }

    ~TaskGroup() {
        if (std::uncaught_exceptions() > uncaught_) cancelAll();
        std::unique_lock<std::mutex> lock(shared_->mutex);
        tasks::detail::waitForPoolWork(lock, shared_->changed, shared_.get(),
                                       [this] { return shared_->running == 0 && shared_->waiting.empty(); });
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <typename F>
    void add(F&& f) {
        auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        std::function<Outcome()> job = [body]() { return tasks::detail::invokeCapturing<T>(*body); };
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->outstanding;
        if (shared_->lanes == 0 || shared_->running < shared_->lanes) {
            startLocked(shared_, std::move(job));
        } else {
            shared_->waiting.push_back(std::move(job));
        }
    }

    // The next finished child's value (std::optional<T>; a bool for TaskGroup<void>), or none /
    // false when no child is left. Rethrows the first failure after cancelling and joining
    // the siblings; the group is empty afterwards.
    auto next() {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        tasks::detail::waitForPoolWork(lock, shared_->changed, shared_.get(),
                                       [this] { return !shared_->results.empty() || shared_->outstanding == 0; });
        if (shared_->results.empty()) {
            if constexpr (std::is_void_v<T>) {
                return false;
            } else {
                return std::optional<T>();
            }
        }
        Outcome outcome = std::move(shared_->results.front());
        shared_->results.pop_front();
        --shared_->outstanding;
        if (outcome.second) {
            lock.unlock();
            failWith(outcome.second);
        }
        if constexpr (std::is_void_v<T>) {
            return true;
        } else {
            return std::optional<T>(std::move(*outcome.first));
        }
    }

    // Waits for every child; rethrows the first failure (after cancelling and joining the rest).
    void waitAll() {
        while (next()) {
        }
    }

    void cancelAll() noexcept {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->context.source.request_stop();
        dropWaitingLocked(*shared_);
    }
    bool isCancelled() const noexcept { return shared_->context.source.stop_requested(); }
    // Children added and not yet handed back by next().
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->outstanding;
    }
    bool empty() const { return pending() == 0; }

private:
    using Outcome = std::pair<std::optional<tasks::detail::Stored<T>>, std::exception_ptr>;

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        tasks::detail::Context context;
        std::size_t lanes = 0;
        std::size_t running = 0;
        std::size_t outstanding = 0;
        std::deque<std::function<Outcome()>> waiting;
        std::deque<Outcome> results;
    };

    static void dropWaitingLocked(Shared& shared) {
        while (!shared.waiting.empty()) {
            shared.waiting.pop_front();
            shared.results.push_back(Outcome{std::nullopt, std::make_exception_ptr(CancellationError())});
        }
        shared.changed.notify_all();
    }

    static void startLocked(const std::shared_ptr<Shared>& shared, std::function<Outcome()> job) {
        ++shared->running;
        const void* owner = shared.get();
        tasks::detail::submit([shared, job = std::move(job)]() mutable {
            Outcome outcome;
            {
                tasks::detail::ContextScope scope(&shared->context);
                outcome = job();
            }
            job = nullptr;  // the child's captures end before its result is seen
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->results.push_back(std::move(outcome));
            --shared->running;
            if (shared->context.source.stop_requested()) {
                dropWaitingLocked(*shared);
            } else if (!shared->waiting.empty()) {
                auto nextJob = std::move(shared->waiting.front());
                shared->waiting.pop_front();
                startLocked(shared, std::move(nextJob));
            }
            shared->changed.notify_all();
        }, owner, shared->context.priority);
    }

    [[noreturn]] void failWith(std::exception_ptr error) {
        cancelAll();
        std::unique_lock<std::mutex> lock(shared_->mutex);
        tasks::detail::waitForPoolWork(lock, shared_->changed, shared_.get(),
                                       [this] { return shared_->running == 0 && shared_->waiting.empty(); });
        shared_->results.clear();
        shared_->outstanding = 0;
        lock.unlock();
        std::rethrow_exception(error);
    }

    std::shared_ptr<Shared> shared_;
    tasks::detail::StopLink link_;
    int uncaught_ = std::uncaught_exceptions();
};

}  // namespace vt

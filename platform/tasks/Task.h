#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/tasks/Cancellation.h"

namespace vt {

namespace tasks::detail {

// Runs a job on a worker thread of the pool for its priority, never on the calling thread (see
// Tasks.cpp). A thread waiting for the job names it by its owner in waitForPoolWork.
void submit(std::function<void()> job, const void* owner = nullptr, TaskPriority priority = TaskPriority::medium);
// This thread runs at the lower CPU priority of background work.
bool isLowered();

// Waits on cv until pred() holds (lock held on entry), as a blocking wait of the pool for jobs
// submitted under `owner`; with no thread to be had, runs those jobs itself.
template <typename Lock, typename CondVar, typename Pred>
void waitForPoolWork(Lock& lock, CondVar& cv, const void* owner, Pred pred) {
    if (pred()) return;
    lock.unlock();
    BlockingWait blocking;
    lock.lock();
    while (!pred()) {
        lock.unlock();
        const bool ran = BlockingWait::runStarved(owner);
        lock.lock();
        if (!ran) cv.wait_for(lock, std::chrono::milliseconds(50), pred);
    }
}

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    Context context;
    StopLink link;  // cancellation forwarded from the parent, for child tasks
};

// Calls f and captures its value or its error.
template <typename T, typename F>
std::pair<std::optional<Stored<T>>, std::exception_ptr> invokeCapturing(F& f) {
    std::pair<std::optional<Stored<T>>, std::exception_ptr> out;
    try {
        if constexpr (std::is_void_v<T>) {
            f();
            out.first.emplace();
        } else {
            out.first.emplace(f());
        }
    } catch (...) {
        out.second = std::current_exception();
    }
    return out;
}

}  // namespace tasks::detail

// A handle to work running on its own thread. Copies share the task; dropping every handle does
// not cancel it. value() waits for the end and returns the result or rethrows the error.
template <typename T>
class Task {
public:
    Task() = default;

    // An unstructured task: inherits the current priority, not the current cancellation.
    template <typename F>
    static Task spawn(F&& f) {
        return start(std::forward<F>(f), currentPriority(), std::stop_token());
    }
    // A child task: cancelled whenever the current task is cancelled.
    template <typename F>
    static Task spawnChild(F&& f) {
        return start(std::forward<F>(f), currentPriority(), currentStopToken());
    }
    // A child of the given cancellation (a task's token kept for work started later, from
    // threads outside that task): cancelled whenever that token is.
    template <typename F>
    static Task spawnChildOf(std::stop_token parent, F&& f) {
        return start(std::forward<F>(f), currentPriority(), std::move(parent));
    }
    // A detached task at the given priority: inherits nothing.
    template <typename F>
    static Task detached(TaskPriority priority, F&& f) {
        return start(std::forward<F>(f), priority, std::stop_token());
    }
    // A child task at the given priority: cancelled whenever the current task is cancelled.
    template <typename F>
    static Task spawnChildAt(TaskPriority priority, F&& f) {
        return start(std::forward<F>(f), priority, currentStopToken());
    }

    bool valid() const noexcept { return state_ != nullptr; }
    void cancel() const noexcept {
        if (state_) state_->context.source.request_stop();
    }
    bool isCancelled() const noexcept { return state_ && state_->context.source.stop_requested(); }
    bool isFinished() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done;
    }
    // Waits for the end without consuming the result; the waiter's own cancellation does not
    // interrupt the wait (cancel the task to end it early).
    void wait() const {
        if (!state_) return;
        std::unique_lock<std::mutex> lock(state_->mutex);
        tasks::detail::waitForPoolWork(lock, state_->finished, state_.get(), [this] { return state_->done; });
    }
    // The task's result moved out, or its error rethrown: for the one caller that reads it, once.
    // Nothing of it stays in the state, which the task's thread may hold a while longer.
    T takeValue() {
        const auto lock = finishedState();
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            T out = std::move(*state_->value);
            state_->value.reset();
            return out;
        }
    }
    // The task's result, or its error rethrown.
    T value() const {
        const auto lock = finishedState();
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<T>) {
            return *state_->value;
        } else {
            return std::move(*state_->value);
        }
    }

private:
    // Waits for the end and rethrows the task's error; returns holding the state's lock.
    std::unique_lock<std::mutex> finishedState() const {
        if (!state_) throw Error("The task was never started.");
        wait();
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        return lock;
    }
    template <typename F>
    static Task start(F&& f, TaskPriority priority, std::stop_token parent) {
        Task task;
        task.state_ = std::make_shared<tasks::detail::TaskState<T>>();
        task.state_->context.priority = priority;
        if (parent.stop_possible()) {
            task.state_->link.emplace(parent, tasks::detail::ForwardStop{task.state_->context.source});
        }
        auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        const void* owner = task.state_.get();
        tasks::detail::submit([state = task.state_, body]() mutable {
            std::pair<std::optional<tasks::detail::Stored<T>>, std::exception_ptr> result;
            {
                tasks::detail::ContextScope scope(&state->context);
                result = tasks::detail::invokeCapturing<T>(*body);
            }
            // The callable and the parent link go before the result is published, so a joiner
            // never races with the destruction of what the task captured.
            body.reset();
            state->link.reset();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->value = std::move(result.first);
            state->error = result.second;
            state->done = true;
            state->finished.notify_all();
        }, owner, priority);
        return task;
    }

    std::shared_ptr<tasks::detail::TaskState<T>> state_;
};

template <typename F>
auto spawnTask(F&& f) {
    return Task<std::invoke_result_t<std::decay_t<F>&>>::spawn(std::forward<F>(f));
}
template <typename F>
auto spawnChildTask(F&& f) {
    return Task<std::invoke_result_t<std::decay_t<F>&>>::spawnChild(std::forward<F>(f));
}
template <typename F>
auto spawnDetached(TaskPriority priority, F&& f) {
    return Task<std::invoke_result_t<std::decay_t<F>&>>::detached(priority, std::forward<F>(f));
}

// Runs f at the CPU priority of `priority` and returns its value (or rethrows its error): on
// this thread when it runs at that CPU priority already, else as a child task on a worker that
// does, waited for. Moves work between background and the rest in either direction.
template <typename F>
auto runAtPriority(TaskPriority priority, F&& f) {
    if ((priority == TaskPriority::background) == tasks::detail::isLowered()) return f();
    return Task<std::invoke_result_t<std::decay_t<F>&>>::spawnChildAt(priority, std::forward<F>(f)).takeValue();
}

}  // namespace vt

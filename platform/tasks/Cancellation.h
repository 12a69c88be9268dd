#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/Error.h"

namespace vt {

// Scheduling hint of a task, recorded and inherited. Background tasks run on workers of a lower
// CPU priority than the rest (and than the threads outside the pool): work that can wait for the
// user's. The others share one CPU priority.
enum class TaskPriority { background, utility, medium, userInitiated, high };

namespace tasks::detail {

// What a running task exposes to the code on its thread.
struct Context {
    std::stop_source source;
    TaskPriority priority = TaskPriority::medium;
};

Context* current();

// Installs a context on this thread for the lifetime of the scope and restores the previous one.
class ContextScope {
public:
    explicit ContextScope(Context* context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context* previous_;
};

// Forwards a stop request from a parent token to a child's source.
struct ForwardStop {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
};
using StopLink = std::optional<std::stop_callback<ForwardStop>>;

// Marks a wait for other pool work on this thread: a waiting worker lends its place in the pool
// for as long as the wait lasts.
class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;
    // Runs, on this thread, a queued job submitted under `owner` that no worker can take because
    // no thread can be made; false when there is none. Call with no lock held.
    static bool runStarved(const void* owner);
};


}  // namespace tasks::detail

// The current task's cancellation token; a thread outside any task gets one that never stops.
std::stop_token currentStopToken();
TaskPriority currentPriority();
bool isCancelled();
// Throws CancellationError when the current task is cancelled.
void checkCancellation();

// Cancellable sleep measured on Clock: wakes at once on cancellation and throws CancellationError.
template <typename Rep, typename Period>
void sleepFor(std::chrono::duration<Rep, Period> span);

// Makes the code on this thread, for the lifetime of the scope, a cancellable task of its own:
// cancel() (from any thread) cancels it. By default it is also cancelled with the task it runs in.
class CancellationScope {
public:
    explicit CancellationScope(bool inheritCurrent = true);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

    void cancel() noexcept { context_.source.request_stop(); }
    bool isCancelled() const noexcept { return context_.source.stop_requested(); }
    std::stop_token token() const noexcept { return context_.source.get_token(); }

private:
    tasks::detail::Context context_;
    tasks::detail::StopLink link_;
    std::optional<tasks::detail::ContextScope> installed_;
};

// Runs a wake-up callback once when the current task is cancelled (at once if it already is), so
// blocking waits outside this library (an HTTP transfer, a foreign condition variable) can end.
// The callback may run on another thread and must not throw. Destroying the hook deregisters
// it and waits for a callback that is running at that moment.
class CancellationHook {
public:
    explicit CancellationHook(std::function<void()> onCancel);
    CancellationHook(std::stop_token token, std::function<void()> onCancel);
    CancellationHook(const CancellationHook&) = delete;
    CancellationHook& operator=(const CancellationHook&) = delete;

private:
    struct Call {
        std::function<void()> f;
        void operator()() noexcept { f(); }
    };
    std::optional<std::stop_callback<Call>> callback_;
};

// Waits on a condition variable until pred() holds; wakes on cancellation of the current task
// and throws CancellationError then (with the lock held again). The lock must be held on entry;
// it is released briefly while the wake-up is registered, so pred() is always re-checked.
// Works with std::condition_variable (std::unique_lock<std::mutex>) and condition_variable_any.
template <typename Lock, typename CondVar, typename Pred>
void waitCancellable(Lock& lock, CondVar& cv, Pred pred);

// As waitCancellable, giving up after the span; returns pred() at the end.
template <typename Lock, typename CondVar, typename Rep, typename Period, typename Pred>
bool waitForCancellable(Lock& lock, CondVar& cv, std::chrono::duration<Rep, Period> span, Pred pred);

// ---- implementation ----

namespace tasks::detail {

template <typename Lock, typename CondVar, typename Pred, typename WaitOnce>
bool waitWithWake(Lock& lock, CondVar& cv, Pred& pred, WaitOnce waitOnce) {
    if (pred()) return true;
    // What is waited for may be other pool work.
    lock.unlock();
    BlockingWait blocking;
    lock.lock();
    std::stop_token token = currentStopToken();
    if (!token.stop_possible()) {
        while (!pred()) {
            if (!waitOnce()) return pred();
        }
        return true;
    }
    auto* mutex = lock.mutex();
    bool result = false;
    bool cancelled = false;
    // The lock is released while the callback is registered (it may run at once and take the
    // mutex) and again before it is removed (removal waits for a callback running elsewhere).
    lock.unlock();
    {
        CancellationHook hook(token, [mutex, &cv] {
            std::lock_guard<std::remove_pointer_t<decltype(mutex)>> guard(*mutex);
            cv.notify_all();
        });
        lock.lock();
        for (;;) {
            if (pred()) {
                result = true;
                break;
            }
            if (token.stop_requested()) {
                cancelled = true;
                break;
            }
            if (!waitOnce()) {
                result = pred();
                break;
            }
        }
        lock.unlock();
    }
    lock.lock();
    if (cancelled) throw CancellationError();
    return result;
}

}  // namespace tasks::detail

template <typename Lock, typename CondVar, typename Pred>
void waitCancellable(Lock& lock, CondVar& cv, Pred pred) {
    tasks::detail::waitWithWake(lock, cv, pred, [&] {
        cv.wait(lock);
        return true;
    });
}

template <typename Lock, typename CondVar, typename Rep, typename Period, typename Pred>
bool waitForCancellable(Lock& lock, CondVar& cv, std::chrono::duration<Rep, Period> span, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    return tasks::detail::waitWithWake(lock, cv, pred, [&] {
        return cv.wait_until(lock, deadline) != std::cv_status::timeout;
    });
}

}  // namespace vt

#include "platform/tasks/Clock.h"

namespace vt {

template <typename Rep, typename Period>
void sleepFor(std::chrono::duration<Rep, Period> span) {
    Clock::sleepFor(std::chrono::ceil<std::chrono::milliseconds>(span));
}

}  // namespace vt

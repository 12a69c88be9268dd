#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/tasks/Cancellation.h"

namespace vt {

// A named queue that runs its jobs one at a time in the order they were added, on a worker of
// the task pool (no thread of its own). Jobs run outside any task: they see no cancellation.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, TaskPriority priority = TaskPriority::medium);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // The process's main queue (handlers of change signals, pasteboard writes).
    static SerialQueue& main();

    const std::string& label() const;
    TaskPriority priority() const;

    // Adds a job; an error it throws is logged and dropped.
    void async(std::function<void()> job);

    // Runs a job on the queue and waits for it; returns its value or rethrows its error.
    // Called from a job of this same queue, it runs the job at once instead of deadlocking.
    template <typename F>
    auto sync(F&& f) -> std::invoke_result_t<F&>;

    // Waits until every job added before the call has run.
    void waitUntilIdle();

    // True on the thread that is running one of this queue's jobs.
    bool isCurrent() const;

private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);
    void syncImpl(const std::function<void()>& job);
    std::shared_ptr<State> state_;
};

template <typename F>
auto SerialQueue::sync(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        syncImpl([&f] { f(); });
    } else {
        std::optional<R> result;
        syncImpl([&f, &result] { result.emplace(f()); });
        return std::move(*result);
    }
}

}  // namespace vt

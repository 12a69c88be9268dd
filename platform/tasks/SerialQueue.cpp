/*
 * Runs queued jobs one after another by having at most one pool job, the drainer, work on a queue
 * at a time. Adding a job appends it under the mutex and submits a drainer if none is active; the
 * drainer then takes jobs from the front until the deque is empty. A synchronous call is an
 * ordinary queued job plus a wait for its completion flag.
 */
#include "platform/tasks/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/log/Log.h"
#include "platform/tasks/Task.h"

namespace vt {
namespace {

thread_local const void* runningQueue = nullptr;

}  // namespace

struct SerialQueue::State {
    std::string label;
    TaskPriority priority;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
};

SerialQueue::SerialQueue(std::string label, TaskPriority priority) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->priority = priority;
}

// Jobs already added still run: the drainer holds the state.
SerialQueue::~SerialQueue() = default;

SerialQueue& SerialQueue::main() {
    // Never destroyed, so late signal deliveries at exit find it alive.
    static SerialQueue* queue = new SerialQueue("main", TaskPriority::userInitiated);
    return *queue;
}

const std::string& SerialQueue::label() const { return state_->label; }
TaskPriority SerialQueue::priority() const { return state_->priority; }

bool SerialQueue::isCurrent() const { return runningQueue == state_.get(); }

void SerialQueue::async(std::function<void()> job) {
    if (!job) return;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // Three jobs added during one drain submit nothing new; the active drainer takes them.
        if (!state_->draining) {
            state_->draining = true;
            start = true;
        }
    }
    if (start) {
        tasks::detail::submit([state = state_] { drain(state); });
    }
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
    // A thread waiting in syncImpl may run another queue's drainer itself, so the outer marker has
    // to come back afterwards.
    const void* previous = runningQueue;
    runningQueue = state.get();
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Testing and clearing under one lock keeps a job added in between from being stranded
            // without a drainer.
            if (state->jobs.empty()) {
                state->draining = false;
                break;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // An escaping error would leave draining set, and later jobs would never start.
        try {
            job();
        } catch (const std::exception& e) {
            Logger("app.vantrel", "tasks").error("job on queue " + state->label + " failed: " + e.what());
        } catch (...) {
            Logger("app.vantrel", "tasks").error("job on queue " + state->label + " failed");
        }
    }
    runningQueue = previous;
}

void SerialQueue::syncImpl(const std::function<void()>& job) {
    if (isCurrent()) {
        job();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared because the worker may still be unlocking the mutex when the waiter returns.
    auto done = std::make_shared<Done>();
    async([&job, done] {
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(done->mutex);
        done->error = error;
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    // The null owner matches the one drainers are submitted under, so a starved waiter can run
    // them.
    tasks::detail::waitForPoolWork(lock, done->cv, nullptr, [&] { return done->done; });
    if (done->error) std::rethrow_exception(done->error);
}

void SerialQueue::waitUntilIdle() {
    sync([] {});
}

}  // namespace vt

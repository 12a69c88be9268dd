#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"

namespace vt {
namespace tasks::detail {
namespace {

thread_local Context* currentContext = nullptr;

// An elastic pool: a job goes to an idle worker when one is waiting, otherwise to a new thread.
// Workers idle for longer than the linger time end. Nothing bounds the number of threads, so a
// job that blocks on another job never starves the pool.
class Pool {
public:
    void submit(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size()) {
            lock.unlock();
            available_.notify_one();
            return;
        }
        ++workers_;
        lock.unlock();
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: the job stays queued for a worker that is busy now; with no worker
            // at all, this thread works the queue off itself rather than lose the job.
            lock.lock();
            --workers_;
            while (workers_ == 0 && !jobs_.empty()) {
                std::function<void()> next = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                next();
                next = nullptr;
                lock.lock();
            }
        }
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                const bool got = available_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
                --idle_;
                if (!got) {
                    --workers_;
                    return;
                }
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
};

Pool& pool() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void submit(std::function<void()> job) { pool().submit(std::move(job)); }

Context* current() { return currentContext; }

ContextScope::ContextScope(Context* context) : previous_(currentContext) { currentContext = context; }
ContextScope::~ContextScope() { currentContext = previous_; }

}  // namespace tasks::detail

std::stop_token currentStopToken() {
    tasks::detail::Context* c = tasks::detail::current();
    return c ? c->source.get_token() : std::stop_token();
}

TaskPriority currentPriority() {
    tasks::detail::Context* c = tasks::detail::current();
    return c ? c->priority : TaskPriority::medium;
}

bool isCancelled() { return currentStopToken().stop_requested(); }

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

CancellationScope::CancellationScope(bool inheritCurrent) {
    context_.priority = currentPriority();
    if (inheritCurrent) {
        std::stop_token parent = currentStopToken();
        if (parent.stop_possible()) link_.emplace(parent, tasks::detail::ForwardStop{context_.source});
    }
    installed_.emplace(&context_);
}

CancellationScope::~CancellationScope() {
    installed_.reset();
    link_.reset();
}

CancellationHook::CancellationHook(std::function<void()> onCancel)
    : CancellationHook(currentStopToken(), std::move(onCancel)) {}

CancellationHook::CancellationHook(std::stop_token token, std::function<void()> onCancel) {
    if (token.stop_possible() && onCancel) callback_.emplace(std::move(token), Call{std::move(onCancel)});
}

}  // namespace vt

#include <algorithm>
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
thread_local bool onWorker = false;

// A pool of worker threads. A job goes to an idle worker when one is waiting, otherwise to a new
// thread while the number of workers is under the bound, otherwise it waits in line for the
// next worker to come free. A worker blocked waiting for other work (a task, a group) lends its
// place: the bound grows by one for as long as it waits, so a job that waits for another job
// never starves the pool. Workers idle for longer than the linger time end.
//
// No job ever runs on the thread that submits it: submitters may hold their own locks, which
// the job may need. When no thread can be made, jobs stay queued for the workers there are; a
// thread waiting for a job of its own (a task it awaits, a child of its group) that is still
// queued then runs that job itself, outside any lock of the wait, as the job's work would have
// to be done before the wait ends anyway.
class Pool {
public:
    void submit(std::function<void()> job, const void* owner) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(Job{owner, std::move(job)});
        if (idle_ >= jobs_.size()) {
            lock.unlock();
            available_.notify_one();
            return;
        }
        growLocked();
    }

    void beginBlocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onWorker) ++blocked_;
        growLocked();
    }
    void endBlocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onWorker) --blocked_;
    }
    // A queued job of the owner that no worker can take: removed from the queue for the caller.
    std::function<void()> takeStarved(const void* owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.owner == owner; });
        if (it == jobs_.end() || idle_ >= jobs_.size()) return nullptr;
        const std::size_t before = workers_;
        growLocked();
        if (workers_ > before) return nullptr;
        std::function<void()> job = std::move(it->run);
        jobs_.erase(it);
        return job;
    }

private:
    std::size_t boundLocked() const { return maxWorkers_ + blocked_; }

    // Starts a worker when jobs wait with no idle worker for them and the bound allows it.
    void growLocked() {
        if (jobs_.size() <= idle_ || workers_ >= boundLocked()) return;
        ++workers_;
        try {
            std::thread([this] {
                onWorker = true;
                work();
            }).detach();
        } catch (const std::system_error&) {
            // Out of threads: the jobs wait for a worker that is busy now, or for a retry.
            --workers_;
        }
    }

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
            std::function<void()> job = std::move(jobs_.front().run);
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            // A place lent by a blocked worker is given back once that worker runs again.
            if (workers_ > boundLocked()) {
                --workers_;
                if (!jobs_.empty()) growLocked();
                return;
            }
        }
    }

    const std::size_t maxWorkers_ = std::max<std::size_t>(32, 4 * std::thread::hardware_concurrency());
    std::mutex mutex_;
    std::condition_variable available_;
    struct Job {
        const void* owner;  // what a waiter for the job names it by; none for anonymous jobs
        std::function<void()> run;
    };
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
    std::size_t blocked_ = 0;
};

Pool& pool() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void submit(std::function<void()> job, const void* owner) { pool().submit(std::move(job), owner); }

BlockingWait::BlockingWait() { pool().beginBlocking(); }
BlockingWait::~BlockingWait() { pool().endBlocking(); }
bool BlockingWait::runStarved(const void* owner) {
    if (!owner) return false;
    std::function<void()> job = pool().takeStarved(owner);
    if (!job) return false;
    job();
    return true;
}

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

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"

namespace vt {
namespace tasks::detail {
namespace {

thread_local Context* currentContext = nullptr;

class Pool;
// The pool this thread is a worker of, if any.
thread_local Pool* workerOf = nullptr;
// This thread runs at the lowered CPU priority of background work.
thread_local bool lowered = false;

// How far background work's CPU priority lies below the process's (nice steps).
constexpr int kLoweredBy = 10;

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
//
// The workers of a lowered pool run at a lower CPU priority. A thread starts at its creator's
// priority and an unprivileged one can't raise it again, so the workers of the normal pool are
// never made by a lowered thread: a starter thread of normal priority makes them instead.
class Pool {
public:
    explicit Pool(std::optional<int> loweredNice) : loweredNice_(loweredNice) {}

    // Makes the starter; false when no thread can be made for it.
    bool makeStarter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (starter_) return true;
        try {
            std::thread([this] { startWhenAsked(); }).detach();
            starter_ = true;
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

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
        if (workerOf == this) ++blocked_;
        growLocked();
    }
    void endBlocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workerOf == this) --blocked_;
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
        if (lowered && !loweredNice_ && starter_ && !startFailed_) {
            // Counted at once, so that a waiter for the job waits for the worker to come. After
            // a start failed, the caller tries itself, so that a waiter learns of a failure and
            // runs its job instead of waiting for a starter that can't start anything.
            ++toStart_;
            startAsked_.notify_one();
            return;
        }
        startWorkerLocked();
    }

    void startWorkerLocked() {
        try {
            std::thread([this] {
                workerOf = this;
                if (loweredNice_) {
                    // The nice value of a thread is its own on Linux; a failure leaves it as it was.
                    lowered = true;
                    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *loweredNice_);
                }
                work();
            }).detach();
            startFailed_ = false;
        } catch (const std::system_error&) {
            // Out of threads: the jobs wait for a worker that is busy now, or for a retry.
            --workers_;
            startFailed_ = true;
        }
    }

    void startWhenAsked() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            startAsked_.wait(lock, [this] { return toStart_ > 0; });
            --toStart_;
            startWorkerLocked();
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
    // The nice value of the workers of a lowered pool; none for the normal pool.
    const std::optional<int> loweredNice_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::condition_variable startAsked_;
    std::size_t toStart_ = 0;
    bool starter_ = false;
    bool startFailed_ = false;
    struct Job {
        const void* owner;  // what a waiter for the job names it by; none for anonymous jobs
        std::function<void()> run;
    };
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
    std::size_t blocked_ = 0;
};

int loweredNice() {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return std::min(19, (errno == 0 ? now : 0) + kLoweredBy);
}

struct Pools {
    Pool normal{std::nullopt};
    // Made while no thread is lowered yet (a lowered thread is a worker of this pool), so the
    // lowered value counts from the process's own.
    Pool background{loweredNice()};
    // Background work runs lowered only once the normal pool can take work handed back from it.
    std::once_flag starting;
    bool lowering = false;
};

Pools& pools() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static Pools* p = new Pools();
    return *p;
}

Pool& poolFor(TaskPriority priority) {
    auto& all = pools();
    if (priority != TaskPriority::background) return all.normal;
    std::call_once(all.starting, [&all] { all.lowering = all.normal.makeStarter(); });
    return all.lowering ? all.background : all.normal;
}

// A worker blocks in its own pool; any other thread counts as the normal pool's.
Pool& blockingPool() { return workerOf ? *workerOf : pools().normal; }

}  // namespace

bool isLowered() { return lowered; }

void submit(std::function<void()> job, const void* owner, TaskPriority priority) {
    poolFor(priority).submit(std::move(job), owner);
}

BlockingWait::BlockingWait() { blockingPool().beginBlocking(); }
BlockingWait::~BlockingWait() { blockingPool().endBlocking(); }
bool BlockingWait::runStarved(const void* owner) {
    if (!owner) return false;
    auto& all = pools();
    std::function<void()> job = all.normal.takeStarved(owner);
    if (!job) job = all.background.takeStarved(owner);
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

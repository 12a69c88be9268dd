#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/SerialQueue.h"
#include "platform/tasks/Task.h"
#include "platform/tasks/TaskGroup.h"
#include "testing/ChildProcess.h"
#include "testing/ClockReset.h"
#include "testing/Eventually.h"
#include "testing/Gate.h"
#include "testing/SettledSleepers.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

using testing::Gate;

using testing::eventually;

using testing::ClockReset;

TEST(Task, ReturnsValueOrRethrowsError) {
    auto ok = spawnTask([] { return 42; });
    EXPECT_EQ(ok.value(), 42);
    EXPECT_EQ(ok.value(), 42) << "joining twice gives the same value";

    auto failing = spawnTask([]() -> std::string { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.value(), std::runtime_error);

    auto moveOnly = spawnTask([] { return std::make_unique<int>(7); });
    EXPECT_EQ(*moveOnly.value(), 7);

    std::atomic<bool> ran{false};
    auto none = spawnTask([&] { ran = true; });
    none.value();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(none.isFinished());
}

TEST(Task, AResultRunAtAnotherPriorityIsHandedOverNotCopied) {
    // What a result owns (a hold on an entry, say) is the caller's alone once it has it: no copy
    // stays in the task's state for the pool's thread to let go of at some later moment.
    int copiesLeft = 0;
    for (int i = 0; i < 200; ++i) {
        auto got = runAtPriority(TaskPriority::background, [] { return std::make_shared<int>(1); });
        if (got.use_count() != 1) ++copiesLeft;
    }
    EXPECT_EQ(copiesLeft, 0);
}

TEST(Task, CancelReachesBlockedWaitAndChildren) {
    Gate never;
    std::atomic<bool> childCancelled{false};
    auto parent = spawnTask([&] {
        auto child = spawnChildTask([&] {
            try {
                never.wait();
            } catch (const CancellationError&) {
                childCancelled = true;
                throw;
            }
        });
        never.wait();  // cancelled here
        child.value();
    });
    // Both are blocked in their waits, so the cancellation wakes them rather than stops them first.
    ASSERT_TRUE(eventually([&] { return never.blocked() == 2; }));
    parent.cancel();
    EXPECT_THROW(parent.value(), CancellationError);
    EXPECT_TRUE(eventually([&] { return childCancelled.load(); }));
}

TEST(Task, UnstructuredAndDetachedTasksDoNotInheritCancellation) {
    CancellationScope scope;
    scope.cancel();
    EXPECT_TRUE(isCancelled());
    auto plain = spawnTask([] { return isCancelled(); });
    auto detached = spawnDetached(TaskPriority::utility, [] { return std::make_pair(isCancelled(), currentPriority()); });
    auto child = spawnChildTask([] { return isCancelled(); });
    EXPECT_FALSE(plain.value());
    EXPECT_FALSE(detached.value().first);
    EXPECT_EQ(detached.value().second, TaskPriority::utility);
    EXPECT_TRUE(child.value()) << "a child of a cancelled task starts cancelled";
}

TEST(Task, CheckCancellationOutsideAnyTaskNeverThrows) {
    EXPECT_FALSE(currentStopToken().stop_possible());
    EXPECT_NO_THROW(checkCancellation());
    CancellationScope scope;
    EXPECT_NO_THROW(checkCancellation());
    scope.cancel();
    EXPECT_THROW(checkCancellation(), CancellationError);
}

TEST(Task, NestedBlockingTasksDoNotStarveThePool) {
    // Each level waits for the next: a fixed pool smaller than the depth would deadlock.
    std::function<int(int)> depth = [&](int n) -> int {
        if (n == 0) return 0;
        return spawnTask([&, n] { return depth(n - 1); }).value() + 1;
    };
    EXPECT_EQ(depth(64), 64);
}

TEST(Sleep, CancelledSleepWakesAtOnce) {
    std::atomic<bool> started{false};
    auto sleeper = spawnTask([&] {
        started = true;
        sleepFor(std::chrono::hours(1));
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    const auto before = std::chrono::steady_clock::now();
    sleeper.cancel();
    EXPECT_THROW(sleeper.value(), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

TEST(Sleep, AlreadyCancelledSleepThrowsWithoutWaiting) {
    CancellationScope scope;
    scope.cancel();
    EXPECT_THROW(sleepFor(std::chrono::hours(1)), CancellationError);
    EXPECT_THROW(sleepFor(0ms), CancellationError);
}

TEST(Sleep, FrozenClockSleepEndsWhenAdvancedPastDeadline) {
    ClockReset resetAfter;
    Clock::freeze(1'000'000);
    std::atomic<bool> done{false};
    auto sleeper = spawnTask([&] {
        sleepFor(2s);
        done = true;
    });
    ASSERT_TRUE(eventually([] { return Clock::waitingSleepers() == 1; }));
    Clock::advance(1500);
    // The sleeper measured the moved clock and sleeps on; had it ended, it would never settle.
    EXPECT_TRUE(testing::sleepersSettled(1)) << "1.5 s of the 2 s sleep passed";
    EXPECT_FALSE(done) << "1.5 s of the 2 s sleep passed";
    EXPECT_EQ(Clock::waitingSleepers(), 1);
    Clock::advance(500);
    sleeper.value();
    EXPECT_TRUE(done);
    EXPECT_EQ(Clock::nowMs(), 1'002'000);
    EXPECT_EQ(Clock::waitingSleepers(), 0);
}

TEST(Clock, MillisecondsCutTowardZero) {
    using std::chrono::nanoseconds;
    using std::chrono::system_clock;
    struct Case { std::int64_t ns; std::int64_t ms; };
    const Case cases[] = {{1'999'900, 1}, {-1'500'000, -1}, {0, 0}, {-999'999, 0}, {1'000'000, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(Clock::ms(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns)))), c.ms)
            << c.ns;
    }
}

TEST(Clock, SettableForTests) {
    ClockReset resetAfter;
    const std::int64_t real = Clock::nowMs();
    EXPECT_NEAR(static_cast<double>(real),
                static_cast<double>(Clock::ms(std::chrono::system_clock::now())), 5000.0);

    Clock::freeze(123);
    EXPECT_TRUE(Clock::isFrozen());
    EXPECT_EQ(Clock::nowMs(), 123);
    Clock::advance(60'000);
    EXPECT_EQ(Clock::nowMs(), 60'123);

    Clock::setNowMs(5'000'000);
    EXPECT_FALSE(Clock::isFrozen());
    const std::int64_t flowing = Clock::nowMs();
    EXPECT_GE(flowing, 5'000'000);
    EXPECT_LT(flowing, 5'000'000 + 60'000);

    Clock::reset();
    EXPECT_NEAR(static_cast<double>(Clock::nowMs()), static_cast<double>(real), 60'000.0);
}

TEST(TaskGroup, RunsAsManyAsItsLanesAtOnceAndReturnsEveryValue) {
    constexpr int lanes = 3;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int peak = 0;
    bool gaveUp = false;
    TaskGroup<int> group(lanes);
    for (int i = 0; i < 20; ++i) {
        group.add([&, i] {
            std::unique_lock<std::mutex> lock(mutex);
            peak = std::max(peak, ++running);
            changed.notify_all();
            // Each child keeps its lane until every lane has been taken at once, so a group that
            // ran fewer side by side never gets there. The bound only ends such a failing run.
            if (!changed.wait_for(lock, 30s, [&] { return peak >= lanes || gaveUp; })) gaveUp = true;
            // Held a little longer, so that a child started beyond the lanes would be counted.
            lock.unlock();
            std::this_thread::sleep_for(2ms);
            lock.lock();
            --running;
            return i;
        });
    }
    int sum = 0;
    while (auto v = group.next()) sum += *v;
    EXPECT_EQ(sum, 190);
    EXPECT_EQ(peak, lanes);
    EXPECT_TRUE(group.empty());
}

TEST(TaskGroup, FirstFailureCancelsAndJoinsSiblingsBeforeRethrow) {
    std::atomic<int> siblingsEnded{0};
    Gate never;
    try {
        TaskGroup<void> group(3);
        for (int i = 0; i < 2; ++i) {
            group.add([&] {
                try {
                    never.wait();
                } catch (const CancellationError&) {
                    ++siblingsEnded;
                    throw;
                }
            });
        }
        group.add([] { throw std::runtime_error("first"); });
        group.waitAll();
        FAIL() << "the failure was not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
        EXPECT_EQ(siblingsEnded.load(), 2) << "siblings must have ended before the rethrow";
    }
}

TEST(TaskGroup, CancelledGroupNeverStartsWaitingChildren) {
    Gate never;
    std::atomic<bool> started{false};
    std::atomic<bool> queuedRan{false};
    TaskGroup<int> group(1);
    group.add([&] {
        started = true;
        never.wait();
        return 1;
    });
    group.add([&] {
        queuedRan = true;
        return 2;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    group.cancelAll();
    EXPECT_THROW(group.waitAll(), CancellationError);
    EXPECT_FALSE(queuedRan);
    EXPECT_TRUE(group.empty());
}

TEST(TaskGroup, CancellingTheParentCancelsTheChildren) {
    Gate never;
    std::atomic<bool> started{false};
    auto parent = spawnTask([&] {
        TaskGroup<void> group;
        group.add([&] {
            started = true;
            never.wait();
        });
        group.add([&] { sleepFor(std::chrono::hours(1)); });
        group.waitAll();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    parent.cancel();
    EXPECT_THROW(parent.value(), CancellationError);
}

TEST(TaskGroup, LeavingTheScopeByExceptionCancelsRunningChildren) {
    Gate never;
    std::atomic<bool> ended{false};
    EXPECT_THROW(
        {
            TaskGroup<void> group;
            group.add([&] {
                try {
                    never.wait();
                } catch (const CancellationError&) {
                    ended = true;
                }
            });
            throw std::runtime_error("caller failed");
        },
        std::runtime_error);
    EXPECT_TRUE(ended);
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrder) {
    SerialQueue queue("vt.test.serial", TaskPriority::utility);
    std::vector<int> order;  // touched only by the queue's jobs
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (++inside > 1) overlapped = true;
            order.push_back(i);
            --inside;
        });
    }
    queue.waitUntilIdle();
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(queue.sync([&] { return order; }), expected);
}

TEST(SerialQueue, SyncReturnsValuesRethrowsAndNestsOnItsOwnQueue) {
    SerialQueue& main = SerialQueue::main();
    EXPECT_EQ(main.label(), "main");
    EXPECT_EQ(main.sync([] { return 5; }), 5);
    EXPECT_THROW(main.sync([]() -> int { throw std::logic_error("x"); }), std::logic_error);
    EXPECT_EQ(main.sync([&] { return main.isCurrent() ? main.sync([] { return 6; }) : -1; }), 6);
    EXPECT_FALSE(main.isCurrent());

    // A failing async job does not stop the queue.
    std::atomic<bool> after{false};
    main.async([] { throw std::runtime_error("dropped"); });
    main.async([&] { after = true; });
    main.waitUntilIdle();
    EXPECT_TRUE(after);
}

TEST(CancellationHook, RunsOnCancelOrAtOnceIfAlreadyCancelled) {
    CancellationScope scope;
    std::atomic<int> calls{0};
    {
        CancellationHook hook([&] { ++calls; });
        EXPECT_EQ(calls.load(), 0);
        std::thread([&] { scope.cancel(); }).join();
        EXPECT_EQ(calls.load(), 1);
    }
    CancellationHook late([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
}

TEST(WaitCancellable, TimesOutOrSeesPredicate) {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(waitForCancellable(lock, cv, 10ms, [&] { return flag; }));
    EXPECT_TRUE(lock.owns_lock());
    std::thread setter([&] {
        std::lock_guard<std::mutex> g(m);
        flag = true;
        cv.notify_all();
    });
    EXPECT_TRUE(waitForCancellable(lock, cv, 60s, [&] { return flag; }));
    lock.unlock();
    setter.join();
}

// With no thread to be had, jobs wait for the workers there are instead of running on the
// thread that submits them (which may hold the submitter's own lock) and nothing deadlocks.
// Runs in a child process whose user may start only a few more threads.
constexpr const char* threadLimitChild = "VT_TASKS_THREAD_LIMIT_CHILD";

TEST(TaskPool, WorkGoesOnWhenNoMoreThreadsCanBeMade) {
    if (std::getenv(threadLimitChild)) {
        // The limit counts the threads of the user: take one with no other process (root is
        // never limited), allowing a few threads beyond those this process has now.
        std::size_t threads = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
        const rlim_t limit = static_cast<rlim_t>(threads + 3);
        const struct rlimit bound = {limit, limit};
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &bound), 0);
        if (::getuid() == 0) {
            ASSERT_EQ(::setuid(65534), 0);
        }
        ::alarm(120);  // a deadlock ends the child instead of the run

        std::atomic<int> ran{0};
        TaskGroup<int> group(8);
        for (int i = 0; i < 40; ++i) {
            group.add([&ran, i] {
                // Nested blocking waits, a group inside a task.
                const int inner = spawnTask([i] { return i; }).value();
                TaskGroup<void> nested;
                nested.add([&ran] { ++ran; });
                nested.waitAll();
                return inner;
            });
        }
        int sum = 0;
        while (auto value = group.next()) sum += *value;
        EXPECT_EQ(sum, 40 * 39 / 2);
        EXPECT_EQ(ran.load(), 40);
        std::printf("child-finished\n");
        std::fflush(stdout);
        // The leak checker needs a thread of its own at exit, which this process cannot make.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    std::vector<std::string> env = {std::string(threadLimitChild) + "=1", "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    const testing::ChildResult child = testing::runSelf(env, {"--gtest_filter=TaskPool.WorkGoesOnWhenNoMoreThreadsCanBeMade"});
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("child-finished"), std::string::npos) << child.output;
}

// Background tasks and everything they start at their priority run at a lower CPU priority;
// work they hand back at another priority runs at the process's own, even on workers made while
// only lowered threads asked for them (a thread starts at its creator's priority). Runs in a
// child process, whose pool has no workers yet.
constexpr const char* priorityChild = "VT_TASKS_PRIORITY_CHILD";

TEST(TaskPool, BackgroundWorkRunsAtALowerCPUPriority) {
    if (std::getenv(priorityChild)) {
        ::alarm(120);
        const auto nice = [] {
            errno = 0;
            return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        };
        const int own = nice();
        ASSERT_LT(own, 19) << "a process at the lowest priority has nothing below it";
        struct Seen {
            int task = 0;
            int child = 0;
            int groupChild = 0;
            int ranHere = 0;
            std::vector<int> handedBack;
        };
        const Seen seen = Task<Seen>::detached(TaskPriority::background, [&] {
            Seen s;
            s.task = nice();
            s.child = spawnChildTask(nice).value();
            TaskGroup<int> group;
            group.add(nice);
            s.groupChild = *group.next();
            const pid_t self = ::gettid();
            s.ranHere = runAtPriority(TaskPriority::background, [&] { return ::gettid() == self ? 1 : 0; });
            // Several at once, so that the pool for them needs new workers.
            std::vector<Task<int>> back;
            for (int i = 0; i < 6; ++i) {
                back.push_back(Task<int>::detached(TaskPriority::utility, [&] {
                    std::this_thread::sleep_for(50ms);
                    return nice();
                }));
            }
            s.handedBack.push_back(runAtPriority(TaskPriority::medium, nice));
            for (auto& task : back) s.handedBack.push_back(task.value());
            return s;
        }).value();
        EXPECT_GT(seen.task, own);
        EXPECT_EQ(seen.child, seen.task);
        EXPECT_EQ(seen.groupChild, seen.task);
        EXPECT_EQ(seen.ranHere, 1) << "already at that priority: run in place";
        EXPECT_EQ(seen.handedBack, std::vector<int>(7, own));
        EXPECT_EQ(runAtPriority(TaskPriority::background, nice), seen.task);
        EXPECT_EQ(spawnTask(nice).value(), own);
        std::printf("child-finished\n");
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    std::vector<std::string> env = {std::string(priorityChild) + "=1", "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    const testing::ChildResult child = testing::runSelf(env, {"--gtest_filter=TaskPool.BackgroundWorkRunsAtALowerCPUPriority"});
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("child-finished"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace vt

#include "platform/tasks/Clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/Error.h"
#include "platform/tasks/Cancellation.h"

namespace vt {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Two scales: "now" for the wall time callers see, and an elapsed scale that sleeps measure.
// The elapsed scale follows the steady clock so a wall-clock jump never stretches a sleep;
// advance() moves both scales, setNowMs() only the wall time.
struct ClockState {
    std::mutex mutex;
    std::condition_variable changed;
    bool frozen = false;
    std::int64_t wallOffset = 0;     // added to the system time while flowing
    std::int64_t elapsedOffset = 0;  // added to the steady time while flowing
    std::int64_t frozenNow = 0;
    std::int64_t frozenElapsed = 0;
    int sleepers = 0;
    // Bumped by every test control; a sleeper counts as settled once it has measured the clock
    // since the last bump and waits again.
    std::uint64_t generation = 0;
    int settled = 0;
};

// A test control changed the clock: every sleeper has to measure again.
void changedLocked(ClockState& s) {
    ++s.generation;
    s.settled = 0;
    s.changed.notify_all();
}

ClockState& state() {
    // Never destroyed: a sleeper on a detached thread may still use it at exit.
    static ClockState* s = new ClockState();
    return *s;
}

std::int64_t steadyMs() {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t systemMs() { return Clock::ms(system_clock::now()); }

std::int64_t elapsedLocked(const ClockState& s) {
    return s.frozen ? s.frozenElapsed : steadyMs() + s.elapsedOffset;
}

struct Wake {
    void operator()() const noexcept {
        ClockState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.changed.notify_all();
    }
};

}  // namespace

std::int64_t Clock::ms(system_clock::time_point instant) {
    return duration_cast<milliseconds>(instant.time_since_epoch()).count();
}

std::int64_t Clock::nowMs() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frozen ? s.frozenNow : systemMs() + s.wallOffset;
}

void Clock::setNowMs(std::int64_t ms) {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.frozen) {
        s.frozen = false;
        s.elapsedOffset = s.frozenElapsed - steadyMs();
    }
    s.wallOffset = ms - systemMs();
    changedLocked(s);
}

void Clock::freeze(std::int64_t ms) {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.frozen) s.frozenElapsed = elapsedLocked(s);
    s.frozen = true;
    s.frozenNow = ms;
    changedLocked(s);
}

void Clock::advance(std::int64_t ms) {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.frozen) {
        s.frozenNow += ms;
        s.frozenElapsed += ms;
    } else {
        s.wallOffset += ms;
        s.elapsedOffset += ms;
    }
    changedLocked(s);
}

void Clock::reset() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.frozen) s.elapsedOffset = s.frozenElapsed - steadyMs();
    s.frozen = false;
    s.wallOffset = 0;
    changedLocked(s);
}

int Clock::waitingSleepers() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sleepers;
}

int Clock::settledSleepers() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settled;
}

bool Clock::isFrozen() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frozen;
}

void Clock::sleepFor(milliseconds span) {
    checkCancellation();
    if (span.count() <= 0) return;
    ClockState& s = state();
    std::stop_token token = currentStopToken();
    bool cancelled = false;
    {
        // Registered before the lock is taken: a callback that runs at once must not find it held.
        std::stop_callback<Wake> wake(token, Wake{});
        std::unique_lock<std::mutex> lock(s.mutex);
        const std::int64_t deadline = elapsedLocked(s) + span.count();
        ++s.sleepers;
        std::optional<std::uint64_t> measured;  // the generation this sleeper last measured in
        for (;;) {
            if (token.stop_requested()) {
                cancelled = true;
                break;
            }
            const std::int64_t now = elapsedLocked(s);
            if (now >= deadline) break;
            if (measured != s.generation) {
                measured = s.generation;
                ++s.settled;
            }
            if (s.frozen) {
                s.changed.wait(lock);
            } else {
                s.changed.wait_for(lock, milliseconds(deadline - now));
            }
        }
        --s.sleepers;
        if (measured == s.generation) --s.settled;
        // The lock is released before the callback is deregistered: deregistration waits for a
        // callback running on another thread, and that callback takes the lock.
        lock.unlock();
    }
    if (cancelled) throw CancellationError();
}

}  // namespace vt

#pragma once

#include <chrono>
#include <cstdint>

namespace vt {

// The one source of "now" for the whole system, in milliseconds since 1970-01-01 UTC.
//
// Tests can take the clock over: setNowMs() moves "now" while time keeps flowing,
// freeze() stops it until advance() moves it. Sleeps that go through Clock::sleepFor (and
// vt::sleepFor, which uses it) measure their wait on this clock, so a test that freezes the
// clock wakes a two-second sleeper by advancing two seconds instead of waiting.
class Clock {
public:
    // Whole milliseconds since the epoch, the fraction cut off toward zero.
    static std::int64_t nowMs();
    // A given instant as whole milliseconds since the epoch, cut off the same way.
    static std::int64_t ms(std::chrono::system_clock::time_point instant);

    // Test controls. Each wakes the sleepers so they measure again.
    static void setNowMs(std::int64_t ms);  // time keeps flowing from the given value
    static void freeze(std::int64_t ms);    // time stands still at the given value
    static void advance(std::int64_t ms);   // moves "now" and every sleeper's elapsed time forward
    static void reset();                    // back to the system time
    static bool isFrozen();
    // How many sleeps are waiting right now; lets a test advance the clock only once the code
    // under test has started its sleep.
    static int waitingSleepers();
    // How many of those have measured the clock since the last test control and wait again;
    // after advance(), a test that waits for this to reach the number of sleepers knows that
    // none of them ended early, without waiting for time to pass.
    static int settledSleepers();

    // Waits for the given span of clock time; wakes at once and throws CancellationError when
    // the current task is cancelled. Zero or negative spans only check for cancellation.
    static void sleepFor(std::chrono::milliseconds span);
};

}  // namespace vt

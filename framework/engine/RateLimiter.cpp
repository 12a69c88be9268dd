/*
 * Paces callers by letting the byte count go into debt. consume() credits the time passed since
 * the last call, subtracts the caller's bytes at once and turns a negative level into a sleep.
 * Callers arriving together therefore queue up behind each other's debt, while set() changes the
 * rate under the same mutex.
 */
#include "framework/engine/RateLimiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Error.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"

namespace vt {

namespace {

bool limits(const std::optional<double>& rate) {
    return rate && std::isfinite(*rate) && *rate > 0;
}

}  // namespace

RateLimiter::RateLimiter(std::optional<double> bytesPerSecond)
    : rate_(bytesPerSecond), lastMs_(Clock::nowMs()) {}

void RateLimiter::set(std::optional<double> bytesPerSecond) {
    std::lock_guard guard(mutex_);
    rate_ = bytesPerSecond;
}

std::optional<double> RateLimiter::bytesPerSecond() const {
    std::lock_guard guard(mutex_);
    return rate_;
}

double RateLimiter::available() const {
    std::lock_guard guard(mutex_);
    return available_;
}

void RateLimiter::consume(std::int64_t bytes) {
    std::int64_t waitNs = 0;
    {
        std::lock_guard guard(mutex_);
        // Without a cap neither level nor time moves, so an earlier debt stays until a cap
        // returns.
        if (!limits(rate_)) return;
        const double rate = *rate_;
        const std::int64_t now = Clock::nowMs();
        const double elapsed = static_cast<double>(now - lastMs_) / 1000.0;
        // At 1000 bytes per second, a level of 0 and one second passed, the bucket holds 1000;
        // taking 3000 leaves -2000, a wait of two seconds.
        available_ = std::min(available_ + elapsed * rate, rate);
        lastMs_ = now;
        available_ -= static_cast<double>(bytes);
        if (available_ < 0) {
            const double seconds = -available_ / rate;
            const double ns = std::floor(seconds * 1e9);
            waitNs = ns >= static_cast<double>(maxWaitNanoseconds) ? maxWaitNanoseconds
                                                                   : static_cast<std::int64_t>(ns);
        }
    }
    if (waitNs <= 0) return;
    try {
        // The clock counts whole milliseconds; round up so a caller never leaves early.
        Clock::sleepFor(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(waitNs)));
    } catch (const CancellationError&) {
        // A cancelled wait just ends; the caller notices the cancellation itself.
    }
}

}  // namespace vt

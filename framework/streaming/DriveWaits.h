#pragma once

// Spans and sleeps shared by the drive's lifecycle and its session.

#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/tasks/Cancellation.h"

namespace vt::drive_waits {

// A span of seconds as clock milliseconds; values that are not finite or negative count as none.
inline std::chrono::milliseconds span(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
    const double ms = std::ceil(seconds * 1000);
    if (ms >= 9.0e15) return std::chrono::milliseconds(9'000'000'000'000'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Sleeps on the clock; cancellation ends the sleep early and is not an error here.
inline void sleepQuietly(std::chrono::milliseconds length) {
    try {
        sleepFor(length);
    } catch (const CancellationError&) {
        // the caller looks at its cancellation itself
    }
}

}  // namespace vt::drive_waits

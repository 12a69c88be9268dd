#pragma once

// Negative checks against the settable clock: after a test moves the clock, it waits here until
// the sleeps it expects to go on have measured the clock again and wait again. A sleep that
// ended early never comes back, so the check fails instead of passing for want of time.

#include <chrono>

#include "platform/tasks/Clock.h"
#include "testing/Eventually.h"

namespace vt::testing {

// True once exactly `sleepers` sleeps wait and all of them have measured the clock since its last
// change; false when that does not come about within the limit (one of them ended).
inline bool sleepersSettled(int sleepers, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return Clock::waitingSleepers() == sleepers && Clock::settledSleepers() == sleepers; },
                      limit, std::chrono::milliseconds(1));
}

}  // namespace vt::testing

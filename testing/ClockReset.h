#pragma once

#include "platform/tasks/Clock.h"

namespace vt::testing {

// Gives the clock back to the system at the end of the scope, so that the next test starts from
// the real time.
struct ClockReset {
    ClockReset() = default;
    ~ClockReset() { Clock::reset(); }
    ClockReset(const ClockReset&) = delete;
    ClockReset& operator=(const ClockReset&) = delete;
};

}  // namespace vt::testing

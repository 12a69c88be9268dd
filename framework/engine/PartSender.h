#pragma once

#include <chrono>

namespace vt {

// Settings of the part sender (the lane loop, reading a part and sending it are stages of the
// upload call).
struct PartSender {
    struct Timing {
        // How often a paused upload looks at the settings again.
        std::chrono::milliseconds pauseCheck{2000};
    };
    static Timing timing;
};

}  // namespace vt

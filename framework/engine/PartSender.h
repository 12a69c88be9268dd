#pragma once

#include <chrono>

namespace vt {

// Settings of the part sender (the lane loop itself is a stage of the upload call, and the
// sending of one part is sendPart in PartSender.cpp).
struct PartSender {
    struct Timing {
        // How often a paused upload looks at the settings again.
        std::chrono::milliseconds pauseCheck{2000};
    };
    static Timing timing;
};

}  // namespace vt

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vt {

// The one object through which front ends do remote work on the drive.
class Engine final {
public:
    // Process-wide tuning values, settable at any time (read once where each is used).
    inline static std::atomic<int> uploadLanes{8};
    inline static std::atomic<std::int64_t> uploadMemoryBudget{100663296};  // 96 MiB
    inline static std::atomic<int> downloadLanes{6};

    // The one unique-name rule: attempt n < 2 keeps the name; otherwise the stem, a space and n
    // go before the extension ("Report 2.pdf"), or a space and n after a name without one.
    static std::string numbered(const std::string& name, std::int64_t attempt);
};

}  // namespace vt

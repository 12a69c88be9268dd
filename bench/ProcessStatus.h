#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vt::bench {

// A "<field>: N kB" line of /proc/self/status (VmRSS, VmHWM, ...) in KiB; -1 when absent.
inline std::int64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

}  // namespace vt::bench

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

// Sets the peak resident size (VmHWM) back to the current one, so that a later reading shows the
// peak of what ran in between.
inline void resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: the machine may be
// shared, and figures measured under load are read beside it.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace vt::bench

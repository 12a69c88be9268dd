#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vt::bench {

// A "<field>: N kB" line of a process's /proc status (VmRSS, VmHWM, ...) in KiB; -1 when absent.
inline std::int64_t statusKiB(const char* field, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

// Sets the peak resident size (VmHWM) back to the current one, so that a later reading shows the
// peak of what ran in between.
inline void resetPeak(const std::string& process = "self") {
    std::ofstream out("/proc/" + process + "/clear_refs");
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

// The user and system CPU time, in seconds, that a process (all its threads) has used so far;
// -1 when it cannot be read.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name in parentheses may hold spaces: the fields are counted after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    long long user = 0, system = 0;
    if (!(fields >> user >> system)) return -1;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vt::bench

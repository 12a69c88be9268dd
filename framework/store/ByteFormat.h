#pragma once

#include <cstdint>
#include <string>

namespace vt {

// Byte counts for display, in decimal units (1 KB = 1000 bytes) from bytes up to TB.
struct ByteFormat {
    // File-size style: "Zero bytes", "1 byte", "999 bytes", "2 KB", "1.5 MB", "1.23 GB". Adaptive
    // precision (no decimals for KB, one for MB, two for GB and TB) unless `precise` is set, which
    // gives three significant digits. Trailing zeros are dropped.
    static std::string string(std::int64_t bytes, bool precise = false);

    // The compact form: one decimal cut down (not rounded) below 100 of a unit, none from 100 on:
    // 1500 gives "1.5 KB", 1999 "1.9 KB", 2000000 "2 MB", 999999 "999 KB", 1 "1 byte".
    static std::string shortString(std::int64_t bytes);
};

}  // namespace vt

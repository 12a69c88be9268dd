/*
 * Turns byte counts into display text in decimal units, in two independent styles. The file-size
 * style scales the magnitude down, picks the decimals, rounds and strips trailing zeros, moving up
 * a unit when rounding reaches 1000. The compact style picks its unit by integer comparison and
 * cuts digits off instead of rounding.
 */
#include "framework/store/ByteFormat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt {
namespace {

const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB"};

std::string printed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Drops trailing zeros of a fraction, and the point when nothing is left after it.
std::string trimmed(std::string text) {
    // Text without a point leaves here untouched, or "100" would be stripped to "1".
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string withDigits(double v, int decimals) {
    return trimmed(printed(("%." + std::to_string(decimals) + "f").c_str(), v));
}

int adaptiveDecimals(int unit) { return unit <= 1 ? 0 : unit == 2 ? 1 : 2; }

// Gives three digits in all: 123.4 prints as "123", 12.34 as "12.3", 1.234 as "1.23".
int significantDecimals(double v) { return v >= 100 ? 0 : v >= 10 ? 1 : 2; }

}  // namespace

std::string ByteFormat::string(std::int64_t bytes, bool precise) {
    if (bytes == 0) return "Zero bytes";
    const bool negative = bytes < 0;
    // The magnitude as a double: exact enough for display and safe for the most negative count.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        const auto n = static_cast<long long>(magnitude);
        return sign + std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }
    int unit = 1;
    double v = magnitude / 1e3;
    // Stops at TB, the last entry of kUnits, so larger counts grow there: 5e15 bytes gives "5000
    // TB".
    while (unit < 4 && v >= 1000) {
        v /= 1000;
        ++unit;
    }
    // A second pass picks the decimals afresh for the larger unit; v is then about 1, so no third
    // follows.
    for (;;) {
        const int decimals = precise ? significantDecimals(v) : adaptiveDecimals(unit);
        std::string text = withDigits(v, decimals);
        // Rounding can reach the next unit (999,999 bytes is "1 MB", not "1000 KB").
        if (unit < 4 && std::stod(text) >= 1000) {
            v /= 1000;
            ++unit;
            continue;
        }
        return sign + text + " " + kUnits[unit];
    }
}

std::string ByteFormat::shortString(std::int64_t n) {
    const char* unit;
    double divisor;
    if (n > 999'999'999'999) {
        unit = "TB";
        divisor = 1e12;
    } else if (n > 999'999'999) {
        unit = "GB";
        divisor = 1e9;
    } else if (n > 999'999) {
        unit = "MB";
        divisor = 1e6;
    } else if (n < 1000) {
        return n == 1 ? "1 byte" : std::to_string(n) + " bytes";
    } else {
        unit = "KB";
        divisor = 1e3;
    }
    const double v = static_cast<double>(n) / divisor;
    if (v < 100) {
        // For 1999 bytes, 1.999 becomes 19.99, is floored to 19 and gives 1.9.
        const double cut = std::floor(v * 10) / 10;
        if (cut == std::floor(cut)) return printed("%.0f", cut) + " " + unit;
        return printed("%.1f", cut) + " " + unit;
    }
    // Floored first because "%.0f" alone would round 999.999 up to "1000".
    return printed("%.0f", std::floor(v)) + " " + unit;
}

}  // namespace vt

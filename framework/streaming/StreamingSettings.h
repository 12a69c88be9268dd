#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "framework/api/records/RecordFields.h"
#include "platform/json/JsonFwd.h"

namespace vt {

// The one user setting of the streaming volume: the size of its piece cache. Stored as
// "streaming.json" ({"cacheLimitGB": number}; the key is required).
struct StreamingSettings {
    static constexpr double defaultCacheLimitGB = 10;
    // The range the companion app offers; reading a file does not apply it.
    struct Range {
        double lowerBound;
        double upperBound;
        bool contains(double value) const { return value >= lowerBound && value <= upperBound; }
    };
    static constexpr Range cacheLimitRange{1, 200};

    double cacheLimitGB = defaultCacheLimitGB;  // gigabytes of 10^9 bytes

    // max(cacheLimitGB, 1) × 10^9, truncated. A value whose bytes do not fit a signed 64-bit
    // integer gives the largest one (the cache clamps it further); a value that is not a
    // number counts as the default.
    std::int64_t cacheLimitBytes() const;

    static constexpr auto fields() {
        return records::fieldList(records::field("cacheLimitGB", &StreamingSettings::cacheLimitGB));
    }

    static StreamingSettings fromJson(const json::Json& value);
    json::Json toJson() const;

    bool operator==(const StreamingSettings&) const = default;
};

// Reads and writes "streaming.json" in the shared data folder and tells other processes.
struct StreamingSettingsStore {
    StreamingSettingsStore() = delete;

    static std::filesystem::path file();
    // The stored settings, or the defaults when the file cannot be read or decoded.
    static StreamingSettings load();
    // Writes atomically (a failure is ignored), then posts StreamingPaths::settingsChanged.
    static void save(const StreamingSettings& settings);
    // load(), the change, save(). Two processes updating at once: the later write wins.
    static void update(const std::function<void(StreamingSettings&)>& change);
};

}  // namespace vt

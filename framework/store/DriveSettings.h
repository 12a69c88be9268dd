#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/api/records/RecordFields.h"
#include "platform/json/JsonFwd.h"

namespace vt {

// The contents of "settings.json": how uploads behave, plus values kept for the companion app.
// A default-constructed record holds the defaults. In the file, "pausedUntil", "dismissedNudgeAt"
// and "autoPauseReason" may be missing; every other key is required.
struct DriveSettings {
    enum class UploadSpeed { gentle, fast };

    UploadSpeed uploadSpeed = UploadSpeed::gentle;
    double gentleMbps = 40.0;
    std::optional<std::int64_t> pausedUntil;  // ms since 1970
    bool pauseOnLowDataMode = true;
    bool pauseOnBattery = false;
    double recentFilesLimitGB = 50.0;
    bool notifyOnUploadDone = true;
    bool nudgeWhenMacIsFull = true;
    double nudgeThresholdGB = 15.0;
    std::int64_t freeUpMinMonths = 3;
    std::int64_t freeUpMinSizeMB = 500;
    bool openAtLogin = true;
    bool showUploadingCount = false;
    std::optional<std::int64_t> dismissedNudgeAt;  // ms since 1970
    std::optional<std::string> autoPauseReason;

    // None when uploads are fast (no limit); otherwise gentleMbps megabits a second in bytes.
    std::optional<double> uploadBytesPerSecond() const;
    // The user paused uploads until a time that has not come yet (on Clock).
    bool isUserPaused() const;
    // Paused by the user or automatically.
    bool isPaused() const;

    // Every key but "uploadSpeed", which is stored as its word and read first.
    static constexpr auto fields() {
        return records::fieldList(records::field("gentleMbps", &DriveSettings::gentleMbps),
                                  records::field("pausedUntil", &DriveSettings::pausedUntil),
                                  records::field("pauseOnLowDataMode", &DriveSettings::pauseOnLowDataMode),
                                  records::field("pauseOnBattery", &DriveSettings::pauseOnBattery),
                                  records::field("recentFilesLimitGB", &DriveSettings::recentFilesLimitGB),
                                  records::field("notifyOnUploadDone", &DriveSettings::notifyOnUploadDone),
                                  records::field("nudgeWhenMacIsFull", &DriveSettings::nudgeWhenMacIsFull),
                                  records::field("nudgeThresholdGB", &DriveSettings::nudgeThresholdGB),
                                  records::field("freeUpMinMonths", &DriveSettings::freeUpMinMonths),
                                  records::field("freeUpMinSizeMB", &DriveSettings::freeUpMinSizeMB),
                                  records::field("openAtLogin", &DriveSettings::openAtLogin),
                                  records::field("showUploadingCount", &DriveSettings::showUploadingCount),
                                  records::field("dismissedNudgeAt", &DriveSettings::dismissedNudgeAt),
                                  records::field("autoPauseReason", &DriveSettings::autoPauseReason));
    }

    static DriveSettings fromJson(const json::Json& value);
    json::Json toJson() const;

    bool operator==(const DriveSettings&) const = default;

    // The stored word of a speed ("gentle", "fast") and its label ("Gently", "As fast as possible").
    static std::string_view rawValue(UploadSpeed speed);
    static std::optional<UploadSpeed> uploadSpeedFromRawValue(std::string_view raw);
    static std::string_view label(UploadSpeed speed);
    static constexpr std::array<UploadSpeed, 2> allUploadSpeeds = {UploadSpeed::gentle, UploadSpeed::fast};
};

}  // namespace vt

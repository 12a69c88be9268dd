#include "framework/store/DriveSettings.h"

#include "platform/json/Json.h"
#include "platform/tasks/Clock.h"

namespace vt {

std::optional<double> DriveSettings::uploadBytesPerSecond() const {
    if (uploadSpeed == UploadSpeed::fast) return std::nullopt;
    return gentleMbps * 1'000'000.0 / 8.0;
}

bool DriveSettings::isUserPaused() const { return pausedUntil && Clock::nowMs() < *pausedUntil; }

bool DriveSettings::isPaused() const { return isUserPaused() || autoPauseReason.has_value(); }

std::string_view DriveSettings::rawValue(UploadSpeed speed) {
    return speed == UploadSpeed::fast ? "fast" : "gentle";
}

std::optional<DriveSettings::UploadSpeed> DriveSettings::uploadSpeedFromRawValue(std::string_view raw) {
    if (raw == "gentle") return UploadSpeed::gentle;
    if (raw == "fast") return UploadSpeed::fast;
    return std::nullopt;
}

std::string_view DriveSettings::label(UploadSpeed speed) {
    return speed == UploadSpeed::fast ? "As fast as possible" : "Gently";
}

DriveSettings DriveSettings::fromJson(const json::Json& value) {
    json::expectObject(value, "settings");
    DriveSettings s;
    const std::string speed = json::requireString(value, "uploadSpeed");
    auto parsed = uploadSpeedFromRawValue(speed);
    if (!parsed) throw json::DecodeError("uploadSpeed is neither \"gentle\" nor \"fast\"");
    s.uploadSpeed = *parsed;
    s.gentleMbps = json::requireDouble(value, "gentleMbps");
    s.pausedUntil = json::optionalInt(value, "pausedUntil");
    s.pauseOnLowDataMode = json::requireBool(value, "pauseOnLowDataMode");
    s.pauseOnBattery = json::requireBool(value, "pauseOnBattery");
    s.recentFilesLimitGB = json::requireDouble(value, "recentFilesLimitGB");
    s.notifyOnUploadDone = json::requireBool(value, "notifyOnUploadDone");
    s.nudgeWhenMacIsFull = json::requireBool(value, "nudgeWhenMacIsFull");
    s.nudgeThresholdGB = json::requireDouble(value, "nudgeThresholdGB");
    s.freeUpMinMonths = json::requireInt(value, "freeUpMinMonths");
    s.freeUpMinSizeMB = json::requireInt(value, "freeUpMinSizeMB");
    s.openAtLogin = json::requireBool(value, "openAtLogin");
    s.showUploadingCount = json::requireBool(value, "showUploadingCount");
    s.dismissedNudgeAt = json::optionalInt(value, "dismissedNudgeAt");
    s.autoPauseReason = json::optionalString(value, "autoPauseReason");
    return s;
}

json::Json DriveSettings::toJson() const {
    json::Json j = json::Json::object();
    j["uploadSpeed"] = std::string(rawValue(uploadSpeed));
    j["gentleMbps"] = gentleMbps;
    json::putOptional(j, "pausedUntil", pausedUntil);
    j["pauseOnLowDataMode"] = pauseOnLowDataMode;
    j["pauseOnBattery"] = pauseOnBattery;
    j["recentFilesLimitGB"] = recentFilesLimitGB;
    j["notifyOnUploadDone"] = notifyOnUploadDone;
    j["nudgeWhenMacIsFull"] = nudgeWhenMacIsFull;
    j["nudgeThresholdGB"] = nudgeThresholdGB;
    j["freeUpMinMonths"] = freeUpMinMonths;
    j["freeUpMinSizeMB"] = freeUpMinSizeMB;
    j["openAtLogin"] = openAtLogin;
    j["showUploadingCount"] = showUploadingCount;
    json::putOptional(j, "dismissedNudgeAt", dismissedNudgeAt);
    json::putOptional(j, "autoPauseReason", autoPauseReason);
    return j;
}

}  // namespace vt

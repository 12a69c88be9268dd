/*
 * Turns the settings record into an upload rate and a pause state, and converts it to and from
 * JSON. The speed travels apart from the other fields: its word is checked before the field list
 * is decoded, and added after the list is encoded. Pause state is worked out on each call, so an
 * expired pause needs no clearing.
 */
#include "framework/store/DriveSettings.h"

#include "framework/api/records/RecordCodec.h"
#include "platform/tasks/Clock.h"

namespace vt {

std::optional<double> DriveSettings::uploadBytesPerSecond() const {
    if (uploadSpeed == UploadSpeed::fast) return std::nullopt;
    // Decimal megabits to bytes: the default 40.0 gives 40,000,000 / 8 = 5,000,000 bytes a second.
    return gentleMbps * 1'000'000.0 / 8.0;
}

// The end is exclusive: at exactly pausedUntil this is already false.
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
    auto speed = uploadSpeedFromRawValue(json::requireString(value, "uploadSpeed"));
    if (!speed) throw json::DecodeError("uploadSpeed is neither \"gentle\" nor \"fast\"");
    DriveSettings s = records::decodeFields<DriveSettings>(value);
    s.uploadSpeed = *speed;
    return s;
}

json::Json DriveSettings::toJson() const {
    json::Json j = records::encodeFields(*this);
    j["uploadSpeed"] = std::string(rawValue(uploadSpeed));
    return j;
}

}  // namespace vt

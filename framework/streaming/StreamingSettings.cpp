/*
 * Converts the streaming settings between their JSON form and the struct, works out the cache
 * limit in bytes, and ties the store's load, save and update to one file and one change
 * notification.
 */
#include "framework/streaming/StreamingSettings.h"

#include <cmath>
#include <limits>

#include "framework/api/records/RecordCodec.h"
#include "framework/store/SettingsFile.h"
#include "framework/store/VTPaths.h"
#include "framework/streaming/StreamingPaths.h"

namespace vt {

std::int64_t StreamingSettings::cacheLimitBytes() const {
    double gb = cacheLimitGB;
    // Must come before std::max, which would return the NaN since comparing it with 1.0 is false;
    // casting NaN to an integer is undefined.
    if (std::isnan(gb)) gb = defaultCacheLimitGB;
    const double bytes = std::max(gb, 1.0) * 1e9;
    // 2^63 is exactly representable; anything from there on does not fit.
    if (bytes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // In range by now: 2.5 gives 2500000000, while 0.5 was raised to 1 and gives 1000000000.
    return static_cast<std::int64_t>(bytes);
}

StreamingSettings StreamingSettings::fromJson(const json::Json& value) {
    json::expectObject(value, "streaming settings");
    return records::decodeFields<StreamingSettings>(value);
}

json::Json StreamingSettings::toJson() const { return records::encodeFields(*this); }

std::filesystem::path StreamingSettingsStore::file() { return VTPaths::shared() / "streaming.json"; }

StreamingSettings StreamingSettingsStore::load() { return SettingsFile::load<StreamingSettings>(file()); }

void StreamingSettingsStore::save(const StreamingSettings& settings) {
    SettingsFile::save(settings, file(), StreamingPaths::settingsChanged);
}

void StreamingSettingsStore::update(const std::function<void(StreamingSettings&)>& change) {
    SettingsFile::update(file(), StreamingPaths::settingsChanged, change);
}

}  // namespace vt

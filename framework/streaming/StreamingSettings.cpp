#include "framework/streaming/StreamingSettings.h"

#include <cmath>
#include <limits>

#include "framework/store/JSONFile.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"
#include "framework/streaming/StreamingPaths.h"

namespace vt {

std::int64_t StreamingSettings::cacheLimitBytes() const {
    double gb = cacheLimitGB;
    if (std::isnan(gb)) gb = defaultCacheLimitGB;
    const double bytes = std::max(gb, 1.0) * 1e9;
    // 2^63 is exactly representable; anything from there on does not fit.
    if (bytes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

StreamingSettings StreamingSettings::fromJson(const json::Json& value) {
    json::expectObject(value, "streaming settings");
    StreamingSettings settings;
    settings.cacheLimitGB = json::requireDouble(value, "cacheLimitGB");
    return settings;
}

json::Json StreamingSettings::toJson() const {
    json::Json j = json::Json::object();
    j["cacheLimitGB"] = cacheLimitGB;
    return j;
}

std::filesystem::path StreamingSettingsStore::file() { return VTPaths::shared() / "streaming.json"; }

StreamingSettings StreamingSettingsStore::load() {
    return JSONFile::read<StreamingSettings>(file()).value_or(StreamingSettings());
}

void StreamingSettingsStore::save(const StreamingSettings& settings) {
    try {
        JSONFile::write(settings, file(), false);
    } catch (...) {
        // A setting the app can write again; the old file stays and the signal still goes out.
    }
    VTNotify::post(StreamingPaths::settingsChanged);
}

void StreamingSettingsStore::update(const std::function<void(StreamingSettings&)>& change) {
    StreamingSettings settings = load();
    change(settings);
    save(settings);
}

}  // namespace vt

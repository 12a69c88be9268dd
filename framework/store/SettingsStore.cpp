#include "framework/store/SettingsStore.h"

#include "framework/store/JSONFile.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"

namespace vt {

DriveSettings SettingsStore::load() {
    return JSONFile::read<DriveSettings>(VTPaths::settingsFile()).value_or(DriveSettings());
}

void SettingsStore::save(const DriveSettings& settings) {
    try {
        JSONFile::write(settings, VTPaths::settingsFile(), false);
    } catch (...) {
        // Settings are advisory; a failed write leaves the previous file and is not reported.
    }
    VTNotify::post(VTNotify::settings);
}

void SettingsStore::update(const std::function<void(DriveSettings&)>& change) {
    DriveSettings settings = load();
    change(settings);
    save(settings);
}

}  // namespace vt

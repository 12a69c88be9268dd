/*
 * Binds the generic load, save and update of SettingsFile to DriveSettings, the settings file's
 * path and the settings signal, with the path computed again on each call.
 */
#include "framework/store/SettingsStore.h"

#include "framework/store/SettingsFile.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"

namespace vt {

DriveSettings SettingsStore::load() { return SettingsFile::load<DriveSettings>(VTPaths::settingsFile()); }

void SettingsStore::save(const DriveSettings& settings) {
    SettingsFile::save(settings, VTPaths::settingsFile(), VTNotify::settings);
}

void SettingsStore::update(const std::function<void(DriveSettings&)>& change) {
    SettingsFile::update(VTPaths::settingsFile(), VTNotify::settings, change);
}

}  // namespace vt

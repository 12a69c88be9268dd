#pragma once

#include <functional>

#include "framework/store/DriveSettings.h"

namespace vt {

// Reading and writing "settings.json" in the data folder.
struct SettingsStore {
    // The settings; the defaults when the file is missing, unreadable or does not decode.
    static DriveSettings load();
    // Writes the settings atomically (not a private file), ignoring any failure, then posts the
    // settings signal in every case.
    static void save(const DriveSettings& settings);
    // Loads as load() does, applies the change and saves as save() does. Not atomic across
    // processes: two concurrent updates may lose one change.
    static void update(const std::function<void(DriveSettings&)>& change);
};

}  // namespace vt

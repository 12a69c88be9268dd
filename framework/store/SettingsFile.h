#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "framework/store/JSONFile.h"
#include "framework/store/VTNotify.h"

namespace vt {

// The machinery every settings file of the data folder shares: a small JSON record (see
// JSONFile) that falls back to its defaults and whose change is posted as a signal. Settings are
// advisory: a failed write leaves the previous file, is not reported, and the signal goes out
// all the same.
struct SettingsFile {
    SettingsFile() = delete;

    // The stored settings; the defaults (T()) when the file is missing, unreadable or does not
    // decode.
    template <typename T>
    static T load(const std::filesystem::path& file) {
        return JSONFile::read<T>(file).value_or(T());
    }

    // Writes the settings atomically (not a private file), ignoring any failure, then posts the
    // signal in every case.
    template <typename T>
    static void save(const T& settings, const std::filesystem::path& file, std::string_view signal) {
        try {
            JSONFile::write(settings, file, false);
        } catch (...) {
            // The old file stays; whoever changes the setting can write it again.
        }
        VTNotify::post(signal);
    }

    // load(), the change, save(). Not atomic across processes: of two updates at once, the later
    // write wins.
    template <typename T>
    static void update(const std::filesystem::path& file, std::string_view signal,
                       const std::function<void(T&)>& change) {
        T settings = load<T>(file);
        change(settings);
        save(settings, file, signal);
    }
};

}  // namespace vt

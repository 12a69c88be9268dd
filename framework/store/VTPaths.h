#pragma once

#include <filesystem>
#include <string_view>

namespace vt {

// The shared data folder where every process of the product meets, and the files in it.
// Every path is computed afresh on each access, so a removed folder is re-created.
struct VTPaths {
    // The data folder: $VT_HOME when set and not empty, otherwise
    // "Library/Application Support/Vantrel" in the real home folder; created 0700 on access.
    static std::filesystem::path shared();
    // Where shared() is, without creating it.
    static std::filesystem::path sharedLocation();
    // The home folder of the process's real user, from the password database.
    static std::filesystem::path realHome();
    // Creates the folder (and the missing folders above it) with mode 0700 and returns it.
    // Failures, an existing folder included, are ignored; an existing folder keeps its mode.
    static std::filesystem::path ensure(const std::filesystem::path& folder);

    static std::filesystem::path database();         // "drive.sqlite"
    static std::filesystem::path sessionFile();      // "session.json"
    static std::filesystem::path settingsFile();     // "settings.json"
    static std::filesystem::path pendingKeysFile();  // "pending-keys.json"
    static std::filesystem::path staging();          // folder, created 0700
    static std::filesystem::path logs();             // folder, created 0700

    static constexpr std::string_view appGroup = "Q7M2W9K4HT.app.vantrel";
    static constexpr std::string_view domainIdentifier = "main";
    static constexpr std::string_view domainDisplayName = "Vantrel";
};

}  // namespace vt

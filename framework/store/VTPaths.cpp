/*
 * Derives the data folder's paths from an environment variable or the home folder, creating the
 * data folder whenever one of its files is asked for, while the files themselves are left to their
 * writers.
 */
#include "framework/store/VTPaths.h"

#include <cstdlib>

#include "platform/fs/FileSystem.h"

namespace vt {

std::filesystem::path VTPaths::shared() { return ensure(sharedLocation()); }

std::filesystem::path VTPaths::sharedLocation() {
    const char* home = std::getenv("VT_HOME");
    // A relative VT_HOME is taken as it stands and so resolves against the working directory.
    if (home && home[0] != '\0') return home;
    return realHome() / "Library" / "Application Support" / "Vantrel";
}

std::filesystem::path VTPaths::realHome() { return fs::realHome(); }

std::filesystem::path VTPaths::ensure(const std::filesystem::path& folder) {
    fs::makePrivateFolders(folder);
    return folder;
}

std::filesystem::path VTPaths::database() { return shared() / "drive.sqlite"; }
std::filesystem::path VTPaths::sessionFile() { return shared() / "session.json"; }
std::filesystem::path VTPaths::settingsFile() { return shared() / "settings.json"; }
std::filesystem::path VTPaths::pendingKeysFile() { return shared() / "pending-keys.json"; }
std::filesystem::path VTPaths::staging() { return ensure(shared() / "staging"); }
std::filesystem::path VTPaths::logs() { return ensure(shared() / "logs"); }

}  // namespace vt

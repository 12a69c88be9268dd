/*
 * Builds the drive's folder paths below a data folder and creates each folder as its path is asked
 * for. The subfolders go through root(), so asking for staging of d ensures d/fs first and then
 * d/fs/staging; a call therefore touches the disk each time, as no result is kept.
 */
#include "framework/streaming/StreamingPaths.h"

#include "platform/fs/FileSystem.h"

namespace vt {

std::filesystem::path StreamingPaths::ensure(const std::filesystem::path& folder) {
    fs::makePrivateFolders(folder);
    return folder;
}

std::filesystem::path StreamingPaths::root(const std::filesystem::path& dataDir) { return ensure(dataDir / "fs"); }
std::filesystem::path StreamingPaths::staging(const std::filesystem::path& dataDir) {
    return ensure(root(dataDir) / "staging");
}
std::filesystem::path StreamingPaths::outbox(const std::filesystem::path& dataDir) {
    return ensure(root(dataDir) / "outbox");
}
std::filesystem::path StreamingPaths::local(const std::filesystem::path& dataDir) {
    return ensure(root(dataDir) / "local");
}

std::filesystem::path StreamingPaths::removals(const std::filesystem::path& dataDir) {
    return ensure(root(dataDir) / "removals");
}
std::filesystem::path StreamingPaths::cache(const std::filesystem::path& dataDir) {
    return ensure(root(dataDir) / "cache");
}

}  // namespace vt

#pragma once

#include <filesystem>
#include <string_view>

namespace vt {

// What the streaming drive, its volume host and the companion app agree on outside the drive
// object: the drive's folders below its data folder and the fixed names around the volume.
struct StreamingPaths {
    StreamingPaths() = delete;

    static constexpr std::string_view volumeName = "Vantrel";
    static constexpr std::string_view fileSystemType = "VantrelFS";
    static constexpr std::string_view extensionBundleId = "app.vantrel.mac.fsmodule";
    static constexpr std::string_view helperLabel = "app.vantrel.mac.mounthelper";
    static constexpr std::string_view helperPlistName = "app.vantrel.mac.mounthelper.plist";
    static constexpr std::string_view defaultMountPoint = "/Volumes/Vantrel";
    // Posted after "streaming.json" was written.
    static constexpr std::string_view settingsChanged = "app.vantrel.streaming.settings";
    // Reserved for piece-cache changes; nothing posts it yet.
    static constexpr std::string_view cacheChanged = "app.vantrel.streaming.cache";

    // Creates the folder (and the folders above it) with mode 0700 when missing; a failure is
    // ignored (the operation that later uses the folder fails instead). Returns the folder.
    static std::filesystem::path ensure(const std::filesystem::path& folder);

    // All below the data folder d the volume host gives the drive, each created on access.
    static std::filesystem::path root(const std::filesystem::path& dataDir);     // d/fs
    static std::filesystem::path staging(const std::filesystem::path& dataDir);  // d/fs/staging
    static std::filesystem::path outbox(const std::filesystem::path& dataDir);   // d/fs/outbox
    static std::filesystem::path local(const std::filesystem::path& dataDir);    // d/fs/local
    static std::filesystem::path cache(const std::filesystem::path& dataDir);    // d/fs/cache
    static std::filesystem::path removals(const std::filesystem::path& dataDir); // d/fs/removals
};

}  // namespace vt

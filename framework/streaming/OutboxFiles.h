#pragma once

// File helpers shared by the drive's snapshot and outbox code: every failure here is ignored or
// reported as "nothing", as the manifests beside staging copies and snapshots are best-effort.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "framework/streaming/DriveRecords.h"
#include "platform/fs/FileSystem.h"

namespace vt::outbox_files {

inline void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The entries of a folder; an unreadable folder has none.
inline std::vector<std::filesystem::path> listing(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        out.push_back(it->path());
    }
    return out;
}

// Whether a regular file stands at the path; a symbolic link is not followed.
inline bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

// Largest manifest read: a real one is a few hundred bytes.
inline constexpr std::size_t maxManifestBytes = 1024 * 1024;

// The manifest at the path; none when it is missing or undecodable, and none for anything but a
// regular file of at most maxManifestBytes (a link is not followed, a FIFO never waited on).
inline std::optional<DriveUploadManifest> readManifest(const std::filesystem::path& path) {
    try {
        return DriveUploadManifest::decode(fs::readRegularFile(path, maxManifestBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The removal record at the path, read as readManifest() reads a manifest.
inline std::optional<DriveRemoval> readRemoval(const std::filesystem::path& path) {
    try {
        return DriveRemoval::decode(fs::readRegularFile(path, maxManifestBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Manifests are private records: their folders are 0700 and the files 0600. They are written on
// every save of a file and kept to the standard of the data files beside them, which are not
// flushed either unless the program asks (fsync): they survive the end of the process.
inline bool writeManifest(const std::filesystem::path& path, const DriveUploadManifest& manifest,
                          fs::Durability durability = fs::Durability::process) {
    try {
        fs::writeFileAtomically(path, manifest.encode(), 0600, durability);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// writeManifest() of a manifest that stands at the path already: false, and nothing written, when
// it went meanwhile (its file was removed), in one step with the write.
inline bool rewriteManifest(const std::filesystem::path& path, const DriveUploadManifest& manifest,
                            fs::Durability durability = fs::Durability::process) {
    try {
        return fs::replaceFileAtomically(path, manifest.encode(), 0600, durability);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vt::outbox_files

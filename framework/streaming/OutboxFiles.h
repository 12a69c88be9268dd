#pragma once

// File helpers shared by the drive's snapshot, outbox, removal and staging records. Every call on
// a record file goes through here. A record that is missing, or whose bytes were read and are no
// record, is "not there"; any other failure (EIO, EMFILE, ENOSPC, EACCES...) tells nothing about
// it, and callers keep the record and try again later rather than take it for gone.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/streaming/DriveRecords.h"
#include "platform/fs/FileSystem.h"

namespace vt::outbox_files {

// Test-only by use: once armed, the n-th call on a record file from then on fails with the chosen
// errno, as a failing disk or a process out of descriptors makes it fail. Unarmed it costs one
// relaxed load per call.
class FaultSeam {
public:
    static void arm(std::int64_t nth, int error) noexcept {
        error_.store(error);
        countdown_.store(nth);
        fired_.store(false);
        armed_.store(true);
    }
    static void lift() noexcept { armed_.store(false); }
    // Whether the armed call was reached since arm().
    static bool fired() noexcept { return fired_.load(); }
    // While one stands, calls are neither counted nor failed: a test's own look at the records
    // between two steps, taken while nothing else runs, leaves the count to the code under test.
    class Pause {
    public:
        Pause() noexcept : armed_(FaultSeam::armed_.exchange(false)) {}
        ~Pause() {
            if (armed_) FaultSeam::armed_.store(true);
        }
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        const bool armed_;
    };
    // The errno this call fails with, or 0.
    static int next() noexcept {
        if (!armed_.load(std::memory_order_relaxed)) return 0;
        if (countdown_.fetch_sub(1) != 1) return 0;
        armed_.store(false);
        fired_.store(true);
        return error_.load();
    }

private:
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<bool> fired_{false};
    static inline std::atomic<std::int64_t> countdown_{0};
    static inline std::atomic<int> error_{0};
};

// Whether a failure means that nothing stands at the path.
inline bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

inline void removeQuietly(const std::filesystem::path& path) {
    if (FaultSeam::next() != 0) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Moves a record's file; false, the file left where it was, on failure.
inline bool renameQuietly(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (FaultSeam::next() != 0) return false;
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return !error;
}

// The entries of a folder: none for a missing folder, nothing known (no value) when it can't be
// read through.
inline std::optional<std::vector<std::filesystem::path>> listing(const std::filesystem::path& folder) {
    if (FaultSeam::next() != 0) return std::nullopt;
    std::vector<std::filesystem::path> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        if (isMissing(error.value())) return out;
        return std::nullopt;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        out.push_back(it->path());
    }
    if (error) return std::nullopt;
    return out;
}

// Whether something stands at a path, as far as can be told.
enum class Found { yes, no, unknown };

inline Found foundOf(const std::filesystem::path& path, bool regularOnly) {
    if (FaultSeam::next() != 0) return Found::unknown;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return Found::no;
    if (error) return Found::unknown;
    return !regularOnly || status.type() == std::filesystem::file_type::regular ? Found::yes : Found::no;
}

// Whether a regular file stands at the path; a symbolic link is not followed (and is no such file).
inline Found isRegularFile(const std::filesystem::path& path) { return foundOf(path, true); }

// Whether anything stands at the path, a symbolic link counting as itself.
inline Found existsQuietly(const std::filesystem::path& path) { return foundOf(path, false); }

// Largest manifest read: a real one is a few hundred bytes.
inline constexpr std::size_t maxManifestBytes = 1024 * 1024;

// A record read from its file: the record, or none when it is missing or its bytes are no record
// (`failed` false), or when it couldn't be read (`failed` true: it may well be there).
template <typename T>
struct Read {
    std::optional<T> record;
    bool failed = false;
};

template <typename T>
Read<T> readRecord(const std::filesystem::path& path) {
    if (FaultSeam::next() != 0) return {std::nullopt, true};
    try {
        return {T::decode(fs::readRegularFile(path, maxManifestBytes)), false};
    } catch (const fs::FsError& error) {
        // Anything but a regular file of at most maxManifestBytes is no record (a link is not
        // followed, a FIFO never waited on, an oversized file not read).
        const int code = error.code();
        return {std::nullopt, !(isMissing(code) || code == ELOOP || code == EINVAL || code == EFBIG)};
    } catch (const std::exception&) {
        return {std::nullopt, true};
    }
}

// The manifest at the path.
inline Read<DriveUploadManifest> readManifest(const std::filesystem::path& path) { return readRecord<DriveUploadManifest>(path); }

// The removal record at the path.
inline Read<DriveRemoval> readRemoval(const std::filesystem::path& path) { return readRecord<DriveRemoval>(path); }

// A record written in one step (a reader sees the old one or the new one whole); throws FsError.
inline void writeRecord(const std::filesystem::path& path, std::string_view bytes, fs::Durability durability) {
    if (const int error = FaultSeam::next(); error != 0) throw fs::FsError("write", path, error);
    fs::writeFileAtomically(path, bytes, 0600, durability);
}

// Manifests are private records: their folders are 0700 and the files 0600. They are written on
// every save of a file and kept to the standard of the data files beside them, which are not
// flushed either unless the program asks (fsync): they survive the end of the process.
inline bool writeManifest(const std::filesystem::path& path, const DriveUploadManifest& manifest,
                          fs::Durability durability = fs::Durability::process) {
    try {
        writeRecord(path, manifest.encode(), durability);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// writeManifest() of a manifest that stands at the path already: false, and nothing written, when
// it went meanwhile (its file was removed), in one step with the write.
inline bool rewriteManifest(const std::filesystem::path& path, const DriveUploadManifest& manifest,
                            fs::Durability durability = fs::Durability::process) {
    if (FaultSeam::next() != 0) return false;
    try {
        return fs::replaceFileAtomically(path, manifest.encode(), 0600, durability);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vt::outbox_files

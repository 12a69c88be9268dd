#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Error.h"

namespace vt::fs {

// A failed file-system call: the operation, the path and the system's reason.
class FsError : public Error {
public:
    FsError(std::string operation, const std::filesystem::path& path, int code);
    // The same failure told in the caller's own words, for a text that must not name the path.
    FsError(int code, std::string text) : Error(std::move(text)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// An open file descriptor, closed on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a failed close can mean lost data).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Replaces the file at `path` with `bytes` so that readers in any process see the old file or the
// new one whole, never a part. The bytes go to a temporary file in the same folder that carries
// its final mode before the first byte is written: exactly `mode` when given (private files),
// otherwise the usual mode of a new file (0666 less the umask). On failure the previous file is
// unchanged and the temporary file removed.
//
// `disk` also flushes the bytes to the disk before the rename, so that the new file survives a
// crash of the machine; `process` leaves that to the kernel: the file survives the end of any
// process, at a fraction of the cost (records written on every save of a file).
enum class Durability { disk, process };
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::disk);

// The same, only while a file stands at the path, in one step with the check: false, and
// nothing written, when none does (a removal meanwhile is never undone by the write). Throws
// FsError.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::disk);

// Writes every byte to the open file, going on after interruptions; throws FsError naming path.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// Reads until `length` bytes are in `into` or the file ends, going on after interruptions and
// short reads: at `offset` when one is given (the file's position stays), otherwise from the
// file's position. Returns how many bytes were read, fewer than `length` only where the file
// ends; -1 with errno set when a read fails.
ssize_t readFully(int fd, void* into, std::size_t length, std::optional<std::int64_t> offset = std::nullopt);

// Creates a new file beside `path`, exclusively (never an existing file or a symbolic link), with
// exactly `mode`, named "." + the file's name + ".tmp-<process id>-<unique>"; returns its open
// descriptor (write-only) and its name in `temp`. Throws FsError.
int createTemporarySibling(const std::filesystem::path& path, mode_t mode, std::filesystem::path& temp);

// Removes the temporary files in the folder (as made above, or by writeFileAtomically) whose
// process no longer runs: what a crash left behind. Returns how many went.
std::size_t removeAbandonedTemporaries(const std::filesystem::path& folder);

// The whole file; throws FsError.
std::string readFile(const std::filesystem::path& path);

// The whole file, when it is a regular file of at most maxBytes: a symbolic link is not
// followed and opening never waits (on a FIFO or a device), so whatever stands at the path costs
// at most maxBytes and never blocks. Throws FsError: ENOENT when missing, ELOOP for a link,
// EINVAL for anything but a regular file, EFBIG when longer.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Creates the folder and every missing folder above it with mode 0700. Returns false when the
// folder does not exist afterwards. An existing folder keeps its mode.
bool makePrivateFolders(const std::filesystem::path& path);

// Creates a new empty file readable and writable by its owner only (0600 from the start), never
// opening an existing file or following a symbolic link: for files that will hold decrypted
// contents. Throws FsError (EEXIST when something is already there).
void createPrivateFile(const std::filesystem::path& path);

// Sets the file's mode; false on failure.
bool setMode(const std::filesystem::path& path, mode_t mode);

// Marks a file as one that backups should skip (an extended attribute); false when the file
// system does not take it.
bool excludeFromBackup(const std::filesystem::path& path);

// Copies a file, sharing its blocks when the file system can (FICLONE), otherwise copying in the
// kernel (copy_file_range), otherwise through a buffer. The destination is created with `mode`
// (or replaced when it exists). A symbolic link at either path is refused (ELOOP), never followed.
// Throws FsError; a partial destination is removed.
void cloneOrCopy(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0600);

// Copies the file's contents into the open file `out` (written from its current position), as
// cloneOrCopy does (a link at `from` is refused); `to` names it in errors. Throws FsError.
void copyContents(const std::filesystem::path& from, int out, const std::filesystem::path& to);

// Bytes available to an unprivileged user on the file system that holds `path`; throws FsError.
std::int64_t freeSpace(const std::filesystem::path& path);

// Bytes the file occupies on disk (a sparse or cloned file can occupy less than its size);
// throws FsError.
std::int64_t allocatedSize(const std::filesystem::path& path);

// The one rule for a file name's extension, used for numbered, conflict and recovered names and
// for content types alike: the text after the last dot, when that dot neither opens the name
// (".profile") nor ends it ("memo."); empty otherwise.
std::string_view nameExtension(std::string_view name);
// The name without its extension and that dot; the whole name when it has no extension.
std::string_view nameStem(std::string_view name);

// The home folder of the process's real user as the password database records it, else $HOME,
// else "/".
std::filesystem::path realHome();

}  // namespace vt::fs

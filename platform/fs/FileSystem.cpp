#include "platform/fs/FileSystem.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace vt::fs {
namespace {


// Creates a new file next to `path` with a unique name, exclusively (never an existing file or a
// symbolic link), with `mode` less the umask from the start.
// The folder of `path`, and the start of the names of its temporary siblings: "." and the
// file's name (cut short, so that a long name still leaves room for the suffix) and ".tmp-".
std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string().substr(0, 200) + ".tmp-";
}

int createTemporary(const std::filesystem::path& path, mode_t mode, std::filesystem::path& temp) {
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path folder = folderOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t n = counter.fetch_add(1) ^
                                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, "%d-%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(n));
        temp = folder / (temporaryPrefix(path) + suffix);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

FsError::FsError(std::string operation, const std::filesystem::path& path, int code)
    : Error("Could not " + operation + " " + path.string() + ": " + std::strerror(code)), code_(code) {}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FsError("write", path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

ssize_t readFully(int fd, void* into, std::size_t length, std::optional<std::int64_t> offset) {
    auto* at = static_cast<char*>(into);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = offset ? ::pread(fd, at + done, length - done, static_cast<off_t>(*offset + static_cast<std::int64_t>(done)))
                                 : ::read(fd, at + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// Writes the bytes into a new temporary file beside the path, to the durability asked, then hands
// its name to `install`, which puts it in place, says whether it did, and clears `remains` when
// no file is left at the temporary name (renamed into place). The temporary file never outlives
// the call.
bool writeBeside(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode, Durability durability,
                 const std::function<bool(const std::filesystem::path& temp, bool& remains)>& install) {
    std::filesystem::path temp;
    Fd fd(createTemporary(path, mode ? *mode : 0666, temp));
    if (fd.get() < 0) throw FsError("create a temporary file for", path, errno);
    try {
        // An exact mode must not depend on the umask; it is set before the first byte is written.
        if (mode && ::fchmod(fd.get(), *mode) != 0) throw FsError("set the mode of", temp, errno);
        writeAll(fd.get(), bytes, temp);
        if (durability == Durability::disk && ::fsync(fd.get()) != 0) throw FsError("write", temp, errno);
        if (fd.close() != 0) throw FsError("write", temp, errno);
        bool remains = true;
        const bool installed = install(temp, remains);
        // Holding what was replaced, or never put in place. A temporary renamed into place is
        // gone already: one more look into a folder of thousands of manifests is spared.
        if (remains) ::unlink(temp.c_str());
        return installed;
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode,
                         Durability durability) {
    writeBeside(path, bytes, mode, durability, [&](const std::filesystem::path& temp, bool& remains) {
        if (::rename(temp.c_str(), path.c_str()) != 0) throw FsError("replace", path, errno);
        remains = false;
        return true;
    });
}

bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode,
                           Durability durability) {
    return writeBeside(path, bytes, mode, durability, [&](const std::filesystem::path& temp, bool& remains) {
        // Swapped with the file standing there, which fails when none does; the temporary name
        // then holds the old contents, which go.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return true;
        const int error = errno;
        if (error == ENOENT) return false;
        if (error != EINVAL) throw FsError("replace", path, error);
        // A file system that can't swap names: the look and the write are two steps there.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (::rename(temp.c_str(), path.c_str()) != 0) throw FsError("replace", path, errno);
        remains = false;
        return true;
    });
}

int createTemporarySibling(const std::filesystem::path& path, mode_t mode, std::filesystem::path& temp) {
    const int fd = createTemporary(path, mode, temp);
    if (fd < 0) throw FsError("create a temporary file for", path, errno);
    // The mode must not depend on the umask.
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw FsError("set the mode of", temp, error);
    }
    return fd;
}

std::size_t removeAbandonedTemporaries(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // ".<name>.tmp-<pid>-<16 hex digits>": only a process that no longer runs has abandoned its file.
        const std::string name = it->path().filename().string();
        const std::size_t marker = name.rfind(".tmp-");
        if (name.empty() || name.front() != '.' || marker == std::string::npos || marker == 0) continue;
        const std::string rest = name.substr(marker + 5);
        char* stop = nullptr;
        const long pid = std::strtol(rest.c_str(), &stop, 10);
        if (pid <= 0 || stop == rest.c_str() || *stop != '-' || std::strlen(stop + 1) != 16 ||
            std::strspn(stop + 1, "0123456789abcdef") != 16) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// Everything left to read from the descriptor; more than maxBytes fails with EFBIG.
std::string readAll(int fd, const std::filesystem::path& path, std::size_t maxBytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FsError("read", path, errno);
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) throw FsError("read", path, EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw FsError("open", path, errno);
    return readAll(fd.get(), path, std::string().max_size());
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) throw FsError("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FsError("read", path, errno);
    if (!S_ISREG(info.st_mode)) throw FsError("read", path, EINVAL);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) throw FsError("read", path, EFBIG);
    // The file may grow while it is read: the limit holds for what is read.
    return readAll(fd.get(), path, maxBytes);
}

bool makePrivateFolders(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat st {};
    // Called on every use of a data folder: one look settles the usual case of a folder already there.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // Usually only the last folder is missing (a new folder of the piece cache): its parents are
    // made only when they are missing too. A parent we may not create (or read) can still exist:
    // the last folder is tried either way and checked at the end.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        makePrivateFolders(path.parent_path());
        if (::mkdir(path.c_str(), 0700) == 0) return true;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void createPrivateFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw FsError("create", path, errno);
    ::close(fd);
}

bool setMode(const std::filesystem::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }

bool excludeFromBackup(const std::filesystem::path& path) {
    static const char kValue[] = "false";
    return ::setxattr(path.c_str(), "user.xdg.robots.backup", kValue, sizeof kValue - 1, 0) == 0;
}

namespace {

// copyContents() from a source already open.
void copyOpen(const Fd& in, const std::filesystem::path& from, int out, const std::filesystem::path& to) {
    if (::ioctl(out, FICLONE, in.get()) == 0) return;
    // Not a cloning file system: copy in the kernel, falling back to a buffer where even that
    // is refused (across file systems on older kernels, special files).
    bool useBuffer = false;
    off_t copied = 0;
    while (!useBuffer) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                                errno == EBADF || errno == EPERM)) {
                useBuffer = true;
                break;
            }
            throw FsError("copy to", to, errno);
        }
        if (n == 0) break;
        copied += n;
    }
    if (useBuffer) {
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FsError("read", from, errno);
            }
            if (n == 0) break;
            writeAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), to);
        }
    }
}

}  // namespace

void copyContents(const std::filesystem::path& from, int out, const std::filesystem::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) throw FsError("open", from, errno);
    copyOpen(in, from, out, to);
}

void cloneOrCopy(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
    // The source is opened before the copy is made, so that a missing source leaves nothing
    // behind; the same descriptor then serves the copy.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) throw FsError("open", from, errno);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (out.get() < 0) throw FsError("create", to, errno);
    try {
        copyOpen(in, from, out.get(), to);
        if (out.close() != 0) throw FsError("write", to, errno);
    } catch (...) {
        ::unlink(to.c_str());
        throw;
    }
}

std::int64_t freeSpace(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw FsError("measure the free space of", path, errno);
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t allocatedSize(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FsError("measure", path, errno);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

namespace {

std::size_t extensionDot(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
    return dot;
}

}  // namespace

std::string_view nameExtension(std::string_view name) {
    const auto dot = extensionDot(name);
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view nameStem(std::string_view name) {
    const auto dot = extensionDot(name);
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::filesystem::path realHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (result && result->pw_dir && result->pw_dir[0] != '\0') return result->pw_dir;
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
    return "/";
}

}  // namespace vt::fs

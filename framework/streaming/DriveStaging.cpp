// The items' staging copies and their manifests.

#include "framework/streaming/DriveStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/POSIXError.h"
#include "framework/streaming/UploadTarget.h"
#include "platform/fs/FileSystem.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

constexpr std::int64_t kLargestSize = std::numeric_limits<std::int64_t>::max();
[[noreturn]] void throwErrno(int code) {
    // A code outside the POSIX set reaches the host as EIO.
    throw POSIXError(code > 0 && code < 134 ? code : EIO);
}

}  // namespace

DriveStaging::DriveStaging(DriveTree& tree, DriveSession& session, MirrorReaders& readers, PieceReader& reader,
                           stdfs::path stagingDir)
    : tree_(tree), session_(session), readers_(readers), reader_(reader), stagingDir_(std::move(stagingDir)) {}

Bytes DriveStaging::pread(const stdfs::path& file, std::int64_t offset, std::size_t length) {
    if (offset < 0) throw POSIXError(EINVAL);
    const fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throwErrno(errno);
    // Never more than the file holds: a huge length costs no memory.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwErrno(errno);
    const std::int64_t available = st.st_size > offset ? st.st_size - offset : 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(available)));
    Bytes out(wanted);
    const ssize_t done = fs::readFully(fd.get(), out.data(), wanted, offset);
    if (done < 0) throwErrno(errno);
    out.resize(static_cast<std::size_t>(done));
    return out;
}


void DriveStaging::unshareStaging(const std::shared_ptr<Item>& item) {
    item->gate.withLock([&] {
        std::optional<stdfs::path> staging;
        {
            Guard guard(tree_.lock());
            if (!item->stagingShared) return;
            staging = item->staging();
        }
        if (!staging) return;
        struct stat info {};
        if (::lstat(staging->c_str(), &info) == 0 && info.st_nlink <= 1) {
            // The snapshot went (uploaded): the blocks are the copy's own again.
            Guard guard(tree_.lock());
            item->stagingShared = false;
            return;
        }
        // A copy of its own under the same name: the snapshot keeps the blocks it links to.
        auto temporary = *staging;
        temporary.replace_filename("." + staging->filename().string() + ".own");
        try {
            fs::cloneOrCopy(*staging, temporary, 0600);
        } catch (const fs::FsError& error) {
            std::error_code ignored;
            stdfs::remove(temporary, ignored);
            throwErrno(error.code());
        }
        if (::rename(temporary.c_str(), staging->c_str()) != 0) {
            const int code = errno;
            std::error_code ignored;
            stdfs::remove(temporary, ignored);
            throwErrno(code);
        }
        Guard guard(tree_.lock());
        item->stagingShared = false;
    });
}


void DriveStaging::ensureStaging(const std::shared_ptr<Item>& item, bool keepContents) {
    bool shared = false;
    {
        Guard guard(tree_.lock());
        shared = item->stagingShared;
    }
    if (shared) unshareStaging(item);
    {
        Guard guard(tree_.lock());
        if (item->staging()) return;
    }
    item->gate.withLock([&] {
        Backing backing;
        std::optional<PieceReader::Source> opened;
        {
            Guard guard(tree_.lock());
            if (item->staging()) return;
            backing = item->backing();
            // A file unlinked or saved over while open holds what it held when opened, whatever
            // the node holds now (another file's newer version, say).
            if (item->unlinked || !item->successor.expired()) opened = item->snapshot();
        }
        if (!backing.isRemote()) throw POSIXError(EIO);
        const auto row = readers_.read([&](DriveMirror& m) { return m.node(backing.nodeId); });
        if (!row || row->isFolder) throw POSIXError(EIO);
        if (opened && opened->contentId == row->contentId) opened.reset();
        const std::int64_t size = opened ? opened->size : row->size;
        const auto key = drive_names::newKey();
        const auto url = stagingDir_ / (key + ".data");
        if (keepContents && size > 0) {
            std::int64_t free = kLargestSize;
            try {
                free = fs::freeSpace(stagingDir_);
            } catch (const std::exception&) {
                free = kLargestSize;  // unknown free space passes
            }
            if (free - stagingMargin < size) throw POSIXError(ENOSPC);
            if (opened) {
                copyOut(*opened, url);
            } else {
                session_.engine()->download(*row, url);
                // Staging copies are private whatever the download made.
                fs::setMode(url, 0600);
            }
        } else {
            fs::createPrivateFile(url);
        }
        {
            Guard guard(tree_.lock());
            item->setStaging(url);
            item->setStagingKey(key);
            item->setBaseContentId(opened ? opened->contentId : row->contentId);
            item->size = keepContents ? size : 0;
            item->mtime = row->mtime;
        }
        saveStagingManifest(item);
    });
}


void DriveStaging::copyOut(const PieceReader::Source& source, const stdfs::path& destination) {
    constexpr std::int64_t kStep = 8 << 20;
    fs::createPrivateFile(destination);
    try {
        const fs::Fd fd(::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) throwErrno(errno);
        for (std::int64_t offset = 0; offset < source.size; offset += kStep) {
            const auto text = reader_.read(source, offset, std::min(kStep, source.size - offset));
            if (text.empty()) throw POSIXError(EIO);
            fs::writeAll(fd.get(), text, destination);
        }
    } catch (...) {
        std::error_code ignored;
        stdfs::remove(destination, ignored);
        throw;
    }
}

bool DriveStaging::dropStagingIfIdle(const std::shared_ptr<Item>& item) {
    std::optional<stdfs::path> dropped;
    Backing backing;
    {
        Guard guard(tree_.lock());
        const auto staging = item->staging();
        backing = item->backing();
        if (!staging || item->openRead || item->openWrite) return false;
        // Bytes the service does not hold yet (a snapshot waiting, or kept after a failed
        // upload) are read from here until it does.
        const bool idleRemote = backing.isRemote() && !item->dirty && item->queuedUploads < 1 && item->outboxIds.empty();
        if (!item->unlinked && !idleRemote) return false;
        item->setStaging(std::nullopt);
        // A copy that later saves went to belongs to this staging copy only.
        item->setCopyNodeId(std::nullopt);
        dropped = staging;
    }
    std::error_code ignored;
    stdfs::remove(*dropped, ignored);
    if (backing.kind != Backing::Kind::local) removeManifest(*item);
    return true;
}


void DriveStaging::saveStagingManifest(const std::shared_ptr<Item>& item, fs::Durability durability) {
    std::optional<UploadManifest> manifest;
    const auto account = session_.accountId();
    // Read and written in one: another writer's record, read earlier, never replaces this one.
    std::lock_guard<std::mutex> recording(item->stagingRecordLock);
    {
        Guard guard(tree_.lock());
        const auto key = item->stagingKey();
        // A removed file's copy serves only the descriptors still open on it: nothing of it may
        // come back after a restart.
        if (!key || item->backing().kind == Backing::Kind::local || item->unlinked) return;
        const auto target = uploadTarget(*item, tree_, readers_);
        UploadManifest m;
        m.id = *key;
        m.itemID = item->id;
        // A file whose folder is not on the service yet is kept in the root's name until then.
        m.parentId = DriveMirror::rootId;
        target.applyTo(m);
        m.mtime = target.mtime;
        m.snapshotAt = item->snapshotAt;
        m.account = account;
        m.chain = key;
        manifest = std::move(m);
    }
    if (!drive_names::isKey(manifest->id)) return;
    writeManifest(stagingDir_ / (manifest->id + ".json"), *manifest, durability);
}

void DriveStaging::makeDurable(const std::shared_ptr<Item>& item) {
    std::optional<stdfs::path> staging;
    {
        Guard guard(tree_.lock());
        staging = item->staging();
    }
    // Without a copy of its own the file's bytes are the service's.
    if (!staging) return;
    const auto flush = [](const stdfs::path& path, int flags) {
        const fs::Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw POSIXError(EIO);
    };
    flush(*staging, O_RDONLY);
    saveStagingManifest(item, fs::Durability::disk);
    // The names of the copy and its manifest are the folder's.
    flush(stagingDir_, O_RDONLY | O_DIRECTORY);
}


void DriveStaging::removeManifest(const Item& item) {
    std::optional<std::string> key;
    {
        Guard guard(tree_.lock());
        key = item.stagingKey();
    }
    if (key && drive_names::isKey(*key)) removeQuietly(stagingDir_ / (*key + ".json"));
}


void DriveStaging::markShared(const std::shared_ptr<Item>& item) {
    Guard guard(tree_.lock());
    item->stagingShared = true;
}


bool DriveStaging::clone(const stdfs::path& source, const stdfs::path& destination) {
    try {
        fs::cloneOrCopy(source, destination, 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}


}  // namespace vt

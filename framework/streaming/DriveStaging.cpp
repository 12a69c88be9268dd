// The items' staging copies, their manifests, the snapshots taken of them and the start-up
// recovery of copies left by an earlier run.

#include "framework/streaming/DriveStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/StreamingDrive.h"
#include "framework/streaming/UploadTarget.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

constexpr std::int64_t kLargestSize = std::numeric_limits<std::int64_t>::max();
// The kernel stamps a file's modification with a coarse clock, up to a few ms behind the one the
// snapshot time is read from: a change made right after a snapshot can carry an earlier time.
constexpr std::int64_t kModifiedSlackMs = 50;

[[noreturn]] void throwErrno(int code) {
    // A code outside the POSIX set reaches the host as EIO.
    throw POSIXError(code > 0 && code < 134 ? code : EIO);
}

// The data file's modification time in ms, when it can be read (a link's own, never its target's).
std::optional<std::int64_t> modifiedMs(const stdfs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}


// A regular file of the drive's folders opened for reading, its size in `size`; -1 for anything
// else (a link is not followed and opening never waits on a FIFO or a device).
int openRegular(const stdfs::path& file, off_t& size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}


// Whether two regular files hold the same bytes; false when either cannot be read.
bool sameContents(const stdfs::path& a, const stdfs::path& b) {
    off_t sizeA = 0;
    off_t sizeB = 0;
    const fs::Fd first(openRegular(a, sizeA));
    const fs::Fd second(openRegular(b, sizeB));
    if (first.get() < 0 || second.get() < 0 || sizeA != sizeB) return false;
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    for (;;) {
        const auto n = fs::readFully(first.get(), x.data(), x.size());
        if (n < 0 || n != fs::readFully(second.get(), y.data(), y.size())) return false;
        if (n == 0) return true;
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
    }
}


}  // namespace

DriveStaging::DriveStaging(StreamingDrive& drive, DriveTree& tree, DriveSession& session, MirrorReaders& readers,
                           stdfs::path stagingDir, stdfs::path outboxDir)
    : drive_(drive),
      tree_(tree),
      session_(session),
      readers_(readers),
      stagingDir_(std::move(stagingDir)),
      outboxDir_(std::move(outboxDir)) {}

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
        const auto key = StreamingDrive::newKey();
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
            const auto text = drive_.reader().read(source, offset, std::min(kStep, source.size - offset));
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


bool DriveStaging::snapshottedAlready(const stdfs::path& data, const std::vector<std::string>& snapshots) {
    return std::any_of(snapshots.begin(), snapshots.end(),
                       [&](const std::string& id) { return sameContents(data, outboxDir_ / (id + ".data")); });
}


void DriveStaging::saveStagingManifest(const std::shared_ptr<Item>& item, fs::Durability durability) {
    std::optional<UploadManifest> manifest;
    const auto account = session_.accountId();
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
    if (!StreamingDrive::isKey(manifest->id)) return;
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
    if (key && StreamingDrive::isKey(*key)) removeQuietly(stagingDir_ / (*key + ".json"));
}


bool DriveStaging::clone(const stdfs::path& source, const stdfs::path& destination) {
    try {
        fs::cloneOrCopy(source, destination, 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}


void DriveStaging::scheduleFlush(const std::shared_ptr<Item>& item) {
    UploadManifest manifest;
    stdfs::path staging;
    const auto account = session_.accountId();
    {
        Guard guard(tree_.lock());
        const auto backing = item->backing();
        const auto copy = item->staging();
        if (!item->dirty || item->unlinked || backing.kind == Backing::Kind::local || !copy) return;
        const auto target = uploadTarget(*item, tree_, readers_);
        // A new file whose folder is not on the service yet waits for it.
        if (!target.parentId) return;
        manifest.id = StreamingDrive::newKey();
        manifest.itemID = item->id;
        target.applyTo(manifest);
        manifest.mtime = target.mtime;
        manifest.createdAt = Clock::nowMs();
        manifest.account = account;
        manifest.chain = item->stagingKey();
        item->dirty = false;
        ++item->queuedUploads;
        staging = *copy;
    }
    const auto destination = outboxDir_ / (manifest.id + ".data");
    const auto now = Clock::nowMs();
    bool shared = false;
    bool copied = clone(staging, destination);
    if (!copied) {
        // No room for a copy (a full disk): the snapshot shares the staging copy's blocks, and
        // the next change of the staging copy makes it a copy of its own first, failing then,
        // with ENOSPC to the writer, if there is still no room.
        removeQuietly(destination);
        shared = ::link(staging.c_str(), destination.c_str()) == 0;
    }
    // A snapshot counts only with its manifest beside it: without one it could be neither uploaded
    // after a restart nor told from a leftover, while the staging copy would already count as sent.
    const bool taken = (copied || shared) && drive_.outbox().saveEntry(manifest);
    if (!taken) {
        removeQuietly(destination);
        {
            Guard guard(tree_.lock());
            item->dirty = true;
            --item->queuedUploads;
        }
        drive_.logLine("couldn't snapshot " + manifest.name + " for upload");
        return;
    }
    {
        Guard guard(tree_.lock());
        item->snapshotAt = now;
        item->outboxIds.insert(manifest.id);
        if (shared) item->stagingShared = true;
    }
    saveStagingManifest(item);
    drive_.outbox().queueUpload(item, manifest);
}


void DriveStaging::recoverStaging() {
    // Manifests being written when an earlier run was killed.
    fs::removeAbandonedTemporaries(stagingDir_);
    fs::removeAbandonedTemporaries(outboxDir_);
    const auto keyInUse = [this](const std::string& key) {
        return tree_.any([&key](const Item& item) { return item.stagingKey() == key; });
    };
    // The outbox's snapshots by the item they were taken of, read once when first needed: a copy
    // is compared with its own file's snapshots only (reading the whole outbox for every copy
    // made a start after thousands of waiting saves take minutes). Entries recovered below carry
    // no item and are never among them.
    std::optional<std::unordered_map<std::uint64_t, std::vector<std::string>>> snapshotsByItem;
    const auto snapshotsOf = [&](std::uint64_t itemID) {
        if (!snapshotsByItem) {
            snapshotsByItem.emplace();
            for (const auto& path : listing(outboxDir_)) {
                if (path.extension() != ".json") continue;
                const auto entry = readManifest(path);
                if (entry && entry->itemID && entry->id == path.stem().string()) (*snapshotsByItem)[*entry->itemID].push_back(entry->id);
            }
        }
        const auto found = snapshotsByItem->find(itemID);
        return found == snapshotsByItem->end() ? std::vector<std::string>() : found->second;
    };

    for (const auto& path : listing(stagingDir_)) {
        if (path.extension() != ".json") continue;
        auto data = path;
        data.replace_extension(".data");
        auto manifest = readManifest(path);
        // The id names the outbox files, so only a manifest whose id is its own file's key counts.
        if (!manifest || manifest->id != path.stem().string()) {
            removeQuietly(path);
            continue;
        }
        // The drive only ever leaves regular files here: a link is not followed, nor anything else read.
        if (!isRegularFile(data)) {
            removeQuietly(path);
            continue;
        }
        if (keyInUse(manifest->id)) continue;
        if (manifest->snapshotAt) {
            if (const auto modified = modifiedMs(data); modified && *modified + kModifiedSlackMs < *manifest->snapshotAt) {
                removeQuietly(data);
                removeQuietly(path);
                continue;
            }
        }
        // A run cut short between taking a snapshot and recording it beside the staging copy left
        // the same bytes in the outbox already: they go up once, from there.
        if (manifest->itemID && snapshottedAlready(data, snapshotsOf(*manifest->itemID))) {
            removeQuietly(data);
            removeQuietly(path);
            continue;
        }
        manifest->itemID.reset();
        // The copy continues its file's chain of snapshots and is the newest of them; whether it
        // becomes a version or a copy is decided at its upload, against the node as it is then.
        manifest->chain = manifest->id;
        manifest->createdAt = Clock::nowMs();
        manifest->snapshotAt.reset();
        // The manifest goes first: outbox data never stands without one, and a start cut short here
        // finds the staging copy again and writes the same entry.
        const auto outManifest = outboxDir_ / (manifest->id + ".json");
        if (!drive_.outbox().saveEntry(*manifest)) continue;
        std::error_code error;
        stdfs::rename(data, outboxDir_ / (manifest->id + ".data"), error);
        if (error) {
            // Kept with its staging manifest, so the next start tries again.
            removeQuietly(outManifest);
            drive_.outbox().forgetOutboxEntry(manifest->id);
            continue;
        }
        removeQuietly(path);
    }

    // A snapshot cut short before its manifest was written: its staging copy was not yet marked as
    // snapshotted, so it went to the outbox again above.
    for (const auto& path : listing(outboxDir_)) {
        if (path.extension() != ".data" || !StreamingDrive::isKey(path.stem().string())) continue;
        std::error_code error;
        if (!stdfs::exists(outboxDir_ / (path.stem().string() + ".json"), error) && !error) removeQuietly(path);
    }

    for (const auto& path : listing(stagingDir_)) {
        // A private copy being made of a staging copy when a run ended (see unshareStaging).
        if (path.extension() == ".own" && path.filename().string().front() == '.') {
            removeQuietly(path);
            continue;
        }
        if (path.extension() != ".data") continue;
        const auto key = path.stem().string();
        if (keyInUse(key)) continue;
        std::error_code error;
        if (stdfs::exists(stagingDir_ / (key + ".json"), error)) continue;
        removeQuietly(path);
    }
}


void DriveStaging::retargetEntries(const std::shared_ptr<Item>& item) {
    std::vector<UploadManifest> rewritten;
    std::vector<std::string> kept;
    std::optional<UploadTarget> now;
    {
        Guard guard(tree_.lock());
        if (item->outboxIds.empty()) return;
        now = uploadTarget(*item, tree_, readers_);
        if (!now->parentId) return;  // a folder not on the service yet: its entries wait as they are
        std::set<std::string> queued;
        for (auto& m : item->uploadQueue) {
            now->applyTo(m);
            rewritten.push_back(m);
            queued.insert(m.id);
        }
        for (const auto& id : item->outboxIds) {
            if (!queued.contains(id)) kept.push_back(id);
        }
    }
    for (const auto& id : kept) {
        if (auto m = readManifest(outboxDir_ / (id + ".json"))) {
            now->applyTo(*m);
            rewritten.push_back(std::move(*m));
        }
    }
    // The outbox says where the file is now: a restart before the upload finds it there.
    for (const auto& m : rewritten) {
        const auto path = outboxDir_ / (m.id + ".json");
        if (isRegularFile(path)) {
            drive_.outbox().saveEntry(m);
        } else {
            drive_.outbox().forgetOutboxEntry(m.id);
        }
    }
}


}  // namespace vt

/*
 * Serves the content operations on a drive's items: opening, closing, reading, writing, resizing,
 * tagging and setting times. Bytes come from the item's staging file when it has one; otherwise a
 * remote item is read from the source pinned at open, or from its current mirror row. A write or
 * resize lands in staging and marks a non-local, still linked item dirty, and closing or flushing
 * the writer hands dirty items to the outbox. Item state is shared under the tree's lock, held in
 * short scopes that end before mirror reads and file I/O, so later steps look at the state again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/DriveUsage.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;

constexpr std::int64_t kLargestSize = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void throwErrno(int code) {
    // A code outside the POSIX set reaches the host as EIO.
    throw POSIXError(code > 0 && code < 134 ? code : EIO);
}


// A write or read range the file system can hold: no negative offset, no end past the largest size.
void checkRange(std::int64_t offset, std::size_t length, int pastLargest) {
    if (offset < 0) throw POSIXError(EINVAL);
    // Subtracting from the largest size keeps the check itself from overflowing, which offset +
    // length could do. With an offset 10 below the limit, a length of 10 passes and 11 throws. The
    // caller picks the error: EINVAL for read, EFBIG for write.
    if (length > static_cast<std::uint64_t>(kLargestSize - offset)) throw POSIXError(pastLargest);
}

double nowSeconds() { return static_cast<double>(Clock::nowMs()) / 1000.0; }

}  // namespace

void StreamingDrive::open(std::uint64_t id, bool read, bool write) {
    const auto it = tree_->item(id);
    if (it->isDirectory && write) throw POSIXError(EISDIR);
    if (!it->isDirectory && write && readOnly) throw POSIXError(EROFS);
    std::optional<PieceReader::Source> source;
    const auto backing = it->backing();
    bool staged = false;
    {
        Guard guard(tree_->lock());
        staged = it->staging().has_value();
    }
    // Only an unstaged remote file needs a source, since read prefers staging. The row is looked
    // up before the open flags are set, so a missing or purged node fails the open and leaves the
    // item unchanged.
    if (backing.isRemote() && !it->isDirectory && !staged) {
        const auto row = readers_->read([&](DriveMirror& m) { return m.node(backing.nodeId); });
        if (!row || row->purged) throw POSIXError(ENOENT);
        source = PieceReader::Source::fromNode(*row);
    }
    Guard guard(tree_->lock());
    if (write) it->openWrite = true;
    if (read) it->openRead = true;
    // The first source stays in place: a later open while it is held does not replace it, so reads
    // keep to one version of the contents even if the mirror row moves on.
    if (source && !it->snapshot()) it->setSnapshot(std::move(source));
}

// Looks in the same order as read does: staging, then the pinned source, then the mirror row. The
// tag thus names the contents a read would be served from.
std::string StreamingDrive::contentTag(std::uint64_t id) {
    const auto it = tree_->item(id);
    const auto backing = it->backing();
    {
        Guard guard(tree_->lock());
        if (const auto staging = it->staging()) return "staged " + staging->string();
        if (const auto opened = it->snapshot()) return "remote " + opened->contentId;
    }
    if (!backing.isRemote() || it->isDirectory) return "local";
    const auto row = readers_->read([&](DriveMirror& m) { return m.node(backing.nodeId); });
    if (!row || row->purged) throw POSIXError(ENOENT);
    return "remote " + row->contentId.value_or("");
}

// The keep flags tell which kinds of access remain after this close. An id the tree can't find is
// ignored, as a close has nothing to report about it.
void StreamingDrive::close(std::uint64_t id, bool keepRead, bool keepWrite) {
    std::shared_ptr<Item> it;
    try {
        it = tree_->item(id);
    } catch (const std::exception&) {
        return;
    }
    bool flush = false;
    {
        Guard guard(tree_->lock());
        if (!keepWrite) {
            if (it->openWrite) {
                it->openWrite = false;
                // Flushes only when this close ends write access, so a repeated close does not
                // schedule the item again here.
                flush = it->dirty;
            }
            if (!keepRead) {
                it->openRead = false;
                // With no access left the pinned source is let go, and the next open takes a fresh
                // one from the mirror.
                it->setSnapshot(std::nullopt);
            }
        }
    }
    if (flush) outbox_->scheduleFlush(it);
    if (!keepRead && !keepWrite) staging_->dropStagingIfIdle(it);
}

// Schedules the flush and then reads the dirty flag again, which is how a failed snapshot is
// noticed. Local or removed items, and those without staging, never count as failed.
void StreamingDrive::flushWriter(std::uint64_t id) {
    std::shared_ptr<Item> it;
    try {
        it = tree_->item(id);
    } catch (const std::exception&) {
        return;  // nothing of an id the drive no longer knows is left to save
    }
    bool dirty = false;
    {
        Guard guard(tree_->lock());
        dirty = it->dirty;
    }
    if (!dirty) return;
    outbox_->scheduleFlush(it);
    Guard guard(tree_->lock());
    // Still dirty: the snapshot failed. The program hears of it at its close.
    if (it->dirty && !it->unlinked && it->backing().kind != Backing::Kind::local && it->staging()) throw POSIXError(EIO);
}

void StreamingDrive::sync(std::uint64_t id) {
    const auto it = tree_->item(id);
    if (it->isDirectory) return;
    staging_->makeDurable(it);
}

Bytes StreamingDrive::read(std::uint64_t id, std::int64_t offset, std::size_t length) {
    checkRange(offset, length, EINVAL);
    const auto it = tree_->item(id);
    if (it->isDirectory) throw POSIXError(EISDIR);
    std::optional<stdfs::path> staging;
    {
        Guard guard(tree_->lock());
        staging = it->staging();
    }
    if (staging) return DriveStaging::pread(*staging, offset, length);
    const auto backing = it->backing();
    if (!backing.isRemote()) return {};
    std::optional<PieceReader::Source> source;
    {
        Guard guard(tree_->lock());
        source = it->snapshot();
    }
    if (!source) {
        const auto row = readers_->read([&](DriveMirror& m) { return m.node(backing.nodeId); });
        if (!row || row->purged) throw POSIXError(ENOENT);
        // An empty file needs no piece source, so it is answered straight from the row.
        if (row->size == 0) return {};
        source = PieceReader::Source::fromNode(*row);
        if (!source) return {};
    }
    const auto text = reader_->read(*source, offset, static_cast<std::int64_t>(length));
    return Bytes(text.begin(), text.end());
}

std::size_t StreamingDrive::write(std::uint64_t id, std::int64_t offset, ByteView data) {
    if (readOnly) throw POSIXError(EROFS);
    checkRange(offset, data.size(), EFBIG);
    const auto it = tree_->item(id);
    if (it->isDirectory) throw POSIXError(EISDIR);
    bool local = false;
    std::int64_t size = 0;
    {
        Guard guard(tree_->lock());
        // A removed file stays writable through the descriptors still open on it.
        if (it->unlinked && !it->staging() && !it->openRead && !it->openWrite) throw POSIXError(ENOENT);
        local = it->backing().kind == Backing::Kind::local;
        size = it->size;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
    // Only growth is checked. For a file of 100 bytes, 50 bytes written at 80 end at 130 and ask
    // for 30; a write ending within the file asks for 0.
    if (!local) usage_->checkCanGrow(end > size ? end - size : 0);
    staging_->ensureStaging(it, true);
    std::optional<stdfs::path> staging;
    {
        Guard guard(tree_->lock());
        staging = it->staging();
    }
    if (!staging) throw POSIXError(EIO);
    ssize_t written = 0;
    {
        const fs::Fd fd(::open(staging->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) throwErrno(errno);
        // Only an interrupted call is repeated. A short write is returned as it is, and the host
        // sees the smaller count.
        do {
            written = ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
        } while (written < 0 && errno == EINTR);
        if (written < 0) throwErrno(errno);
    }
    Guard guard(tree_->lock());
    // Uses the bytes written, not those asked for, and never shrinks the file: with size 100, 30
    // bytes written at 80 give 110, while 10 written at 20 leave 100.
    it->size = std::max(it->size, offset + static_cast<std::int64_t>(written));
    it->mtime = Clock::nowMs();
    // Kept in seconds, unlike mtime in milliseconds, because the background pass compares it with
    // its idle limit in seconds.
    it->lastWrite = nowSeconds();
    // A removed file's bytes go nowhere: what still reaches it (pages of a shared mapping written
    // back after the unlink) leaves nothing to upload.
    if (it->backing().kind != Backing::Kind::local && !it->unlinked) it->dirty = true;
    return static_cast<std::size_t>(written);
}

void StreamingDrive::setSize(std::uint64_t id, std::int64_t size) {
    if (readOnly) throw POSIXError(EROFS);
    const auto it = tree_->item(id);
    if (it->isDirectory) return;
    if (size < 0) throw POSIXError(EINVAL);
    // A size that can't be read is no size of 0: the change fails rather than seem done.
    const std::int64_t current = tree_->attributes(*it).size;
    bool staged = false;
    bool local = false;
    {
        Guard guard(tree_->lock());
        staged = it->staging().has_value();
        local = it->backing().kind == Backing::Kind::local;
    }
    // An unstaged file already of this size is left alone, without staging it. A staged one goes
    // on, and gets a new mtime even at the same size.
    if (size == current && !staged) return;
    if (!local) usage_->checkCanGrow(size > current ? size - current : 0);
    // The flag is false only for size 0, where none of the old bytes remain; a write always passes
    // true.
    staging_->ensureStaging(it, size != 0);
    std::optional<stdfs::path> staging;
    {
        Guard guard(tree_->lock());
        staging = it->staging();
    }
    if (!staging) throw POSIXError(EIO);
    {
        const fs::Fd fd(::open(staging->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throwErrno(errno);
    }
    Guard guard(tree_->lock());
    it->size = size;
    it->mtime = Clock::nowMs();
    it->lastWrite = nowSeconds();
    if (it->backing().kind != Backing::Kind::local && !it->unlinked) it->dirty = true;
}

// The time is kept on the item while a later upload can still carry it, or when the item isn't
// remote. Otherwise it goes to the service through the engine.
void StreamingDrive::setModified(std::uint64_t id, std::chrono::system_clock::time_point date) {
    if (readOnly) throw POSIXError(EROFS);
    const auto it = tree_->item(id);
    const std::int64_t ms = Clock::ms(date);
    // Set back or forth, the time is a change of the file's own.
    tree_->noteChanged(*it);
    bool stored = false;
    bool uploaded = false;
    Backing backing;
    {
        Guard guard(tree_->lock());
        backing = it->backing();
        if (it->staging() || !backing.isRemote()) {
            it->mtime = ms;
            stored = true;
            // Contents already uploaded and nothing waiting to go: no later snapshot would carry
            // the time (as "cp -p" sets it after closing), so it goes to the service now.
            uploaded = backing.isRemote() && !it->dirty && it->queuedUploads < 1;
        }
    }
    if (stored && !uploaded) {
        // A pending item has a staging manifest, which is saved again after the time changes.
        if (backing.kind == Backing::Kind::pending) staging_->saveStagingManifest(it);
        return;
    }
    if (backing.nodeId == "root") return;
    const auto row = readers_->read([&](DriveMirror& m) { return m.node(backing.nodeId); });
    // Times up to a second apart count as equal and cost no request: a difference of 1000 ms
    // returns here, 1001 ms is sent. Without a row the time is sent anyway.
    if (row && std::llabs(row->mtime - ms) <= 1000) return;
    engine()->setModified(backing.nodeId, ms);
}

void StreamingDrive::noteChanged(std::uint64_t id) {
    // Returns quietly on a read-only drive, where the changing calls above throw EROFS.
    if (readOnly) return;
    tree_->noteChanged(*tree_->item(id));
}

}  // namespace vt

// The outbox: item upload strands on a bounded set of lanes, the worker that walks the outbox
// folder, the upload of one entry with its failure classes, setting refused entries aside, and
// the revival at start-up of the entries an earlier run left.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <system_error>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/VTNotify.h"
#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/OutboxFiles.h"
#include "framework/streaming/POSIXError.h"
#include "framework/streaming/StreamingPaths.h"
#include "framework/streaming/UploadTarget.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/FailureText.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;
using namespace outbox_files;

// waitForUploads looks again at least this often.
constexpr auto kWaitPause = std::chrono::milliseconds(200);
// A worker run that had to keep entries is started again by waitForUploads only after this
// long, doubling up to the longest while the failures go on.
constexpr std::int64_t kFirstRetryMs = 1000;
constexpr std::int64_t kLongestRetryMs = 60'000;
// An entry refused for want of room waits this long before it is offered again, doubling up to
// the longest while the service stays full.
constexpr std::int64_t kFirstRoomWaitMs = 60'000;
constexpr std::int64_t kLongestRoomWaitMs = 3'600'000;
// The longest name a file may have on the file systems the data folder lives on.
constexpr std::size_t kMaxNameBytes = 255;

// Pieces fetched in one ranged read while the service's contents are compared with an entry's.
constexpr std::int64_t kComparePieces = 8;

constexpr const char* kOtherAccountText = "It was saved while another account was signed in.";
constexpr const char* kUnreadableText = "Its upload record can't be read.";

// Whether the service's contents of the file node are byte for byte the file at `path`: its
// pieces are fetched a few at a time, opened and compared with the file's bytes, stopping at the
// first difference. Throws when the service or the key can't tell.
bool sameContents(Engine& engine, const LocalNode& node, const stdfs::path& path) {
    const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_size != node.size) return false;
    if (node.size == 0) return true;
    if (!node.contentId) return false;
    const auto key = engine.fileKey(node);
    const std::int64_t count = VTCrypto::pieceCount(node.size);
    std::vector<std::uint8_t> theirs;
    std::vector<std::uint8_t> ours;
    for (std::int64_t first = 0; first < count; first += kComparePieces) {
        const std::int64_t last = std::min(count, first + kComparePieces) - 1;
        const auto pieces = engine.fetchEncryptedPieces(*node.contentId, node.size, first, last);
        for (std::int64_t index = first; index <= last; ++index) {
            const auto& piece = pieces[static_cast<std::size_t>(index - first)];
            const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(index, node.size));
            theirs.resize(length);
            ours.resize(length);
            VTCrypto::decryptPieceInto(ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
                                       static_cast<std::uint64_t>(index), index == count - 1, key, theirs);
            if (fs::readFully(fd.get(), ours.data(), length, index * VTCrypto::pieceSize) != static_cast<ssize_t>(length)) return false;
            if (std::memcmp(theirs.data(), ours.data(), length) != 0) return false;
        }
    }
    return true;
}

// Whether the failure is a 410 that a new upload at once gets past: the service discarded the
// upload's session (it expired), or the node a version went to was put in the trash after the
// last look at it (the next try finds it there and restores it first).
bool startsOverAtOnce(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& e) {
        const auto said = [&](const char* what) { return e.code() == what || e.reason() == std::optional<std::string>(what); };
        return e.isExpired() && (said("expired") || said("node_gone"));
    } catch (...) {
        return false;
    }
}

// One path component made from any text: no separator or NUL, never "." or "..", at most the
// longest name once the suffix is added.
std::string safeComponent(std::string text, const std::string& suffix) {
    for (char& c : text) {
        if (c == '/' || c == '\0') c = '_';
    }
    text = std::string(unicode::prefix(text, {.bytes = kMaxNameBytes - suffix.size()})) + suffix;
    if (text.empty() || text == "." || text == "..") text = "_" + text;
    return text;
}

}  // namespace

// ---- Claims ----

DriveOutbox::Claims& DriveOutbox::claims() {
    static Claims* made = new Claims();
    return *made;
}

bool DriveOutbox::claim(const std::string& id) {
    auto& c = claims();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.ids.insert(id).second;
}

void DriveOutbox::unclaim(const std::string& id) {
    auto& c = claims();
    std::lock_guard<std::mutex> guard(c.lock);
    c.ids.erase(id);
}

DriveOutbox::DriveOutbox(DriveTree& tree, DriveSession& session, MirrorReaders& readers, DriveStaging& staging,
                         DriveMirror& mirror, stdfs::path outboxDir, stdfs::path dataDir, const StreamingDriveOptions& options,
                         Hooks hooks)
    : tree_(tree),
      session_(session),
      readers_(readers),
      staging_(staging),
      mirror_(mirror),
      hooks_(std::move(hooks)),
      outboxDir_(std::move(outboxDir)),
      dataDir_(std::move(dataDir)),
      uploadLanes_(options.uploadLanes),
      newFileSettleMs_(options.newFileSettleMs),
      removalsDir_(StreamingPaths::removals(dataDir_)) {}

void DriveOutbox::logLine(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

void DriveOutbox::notifyChanged() const {
    if (hooks_.changed) hooks_.changed();
}

void DriveOutbox::signalChange() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++changes_;
    }
    changed_.notify_all();
}

void DriveOutbox::waitForUploadTasks(std::int64_t deadline) {
    std::unique_lock<std::mutex> lock(lock_);
    while ((activeLanes_ > 0 || workerRunning_) && Clock::nowMs() < deadline) changed_.wait_for(lock, kWaitPause);
}

// ---- Strands ----

void DriveOutbox::queueUpload(const std::shared_ptr<Item>& item, const UploadManifest& manifest) {
    // The new snapshot holds every byte of the ones still waiting: they need not go up.
    dropWaitingSnapshots(item);
    StrandStart start;
    {
        Guard guard(tree_.lock());
        item->uploadQueue.push_back(manifest);
        if (!item->uploadScheduled) start = scheduleStrand(item);
    }
    startStrands(start);
}

std::shared_ptr<DriveOutbox::Item> DriveOutbox::itemOfEntry(const std::optional<std::uint64_t>& itemID) {
    if (!itemID) return nullptr;
    return tree_.find(*itemID);
}

void DriveOutbox::deleteEntry(const std::string& id, const std::shared_ptr<Item>& item) {
    removeQuietly(outboxDir_ / (id + ".data"));
    removeQuietly(outboxDir_ / (id + ".json"));
    forgetOutboxEntry(id);
    if (item) {
        Guard guard(tree_.lock());
        item->outboxIds.erase(id);
    }
}

void DriveOutbox::dropWaitingSnapshots(const std::shared_ptr<Item>& item, bool kept) {
    std::vector<std::string> ids;
    bool succeeded = false;
    {
        Guard guard(tree_.lock());
        for (const auto& waiting : item->uploadQueue) ids.push_back(waiting.id);
        item->queuedUploads = std::max(0, item->queuedUploads - static_cast<int>(item->uploadQueue.size()));
        item->uploadQueue.clear();
        if (kept) ids.insert(ids.end(), item->outboxIds.begin(), item->outboxIds.end());
        succeeded = item->successor.lock() != nullptr;
    }
    for (const auto& id : ids) {
        if (!drive_names::isKey(id)) continue;
        if (!claim(id)) {
            // One that an upload has already taken up stays with it, but without its record: a
            // run that ends before that upload does must not bring the file back. The file that
            // saved over it takes what that upload makes; otherwise it is undone.
            if (kept) {
                if (succeeded) {
                    removeQuietly(outboxDir_ / (id + ".json"));
                } else {
                    undoWhenUploaded(id);
                }
                forgetOutboxEntry(id);
            }
            continue;
        }
        deleteEntry(id, item);
        unclaim(id);
    }
    if (!ids.empty()) signalChange();
}

DriveOutbox::StrandStart DriveOutbox::scheduleStrand(const std::shared_ptr<Item>& item) {
    StrandStart start;
    item->uploadScheduled = true;
    const auto& head = item->uploadQueue.front();
    // A new file waits a moment: an editor that saves through a temporary file renames it over
    // the original right after closing it, and the upload then goes to the original instead.
    const std::int64_t settle = newFileSettleMs_.load();
    const bool pending = item->backing().kind == Backing::Kind::pending;
    std::lock_guard<std::mutex> guard(lock_);
    if (settle > 0 && !head.nodeId && head.createdAt && pending) {
        const std::int64_t due = *head.createdAt + settle;
        if (due > Clock::nowMs()) {
            settling_.emplace(due, item);
            if (!settleTimerRunning_) {
                settleTimerRunning_ = true;
                start.timer = true;
            }
            return start;
        }
    }
    readyStrands_.push_back(item);
    if (activeLanes_ < uploadLanes_.load()) {
        ++activeLanes_;
        ++start.lanes;
    }
    return start;
}

void DriveOutbox::startStrands(StrandStart start) {
    const auto& owner = hooks_.owner;
    for (int i = 0; i < start.lanes; ++i) Task<void>::detached(TaskPriority::utility, [owner, this] { runLane(owner, *this); });
    if (start.timer) Task<void>::detached(TaskPriority::utility, [owner, this] { runSettleTimer(owner, *this); });
}

void DriveOutbox::runLane(const std::weak_ptr<void>& owner, DriveOutbox& outbox) {
    for (;;) {
        // Held only while it uploads: a drive released meanwhile ends the lane, and its entries
        // wait in the outbox for the next run.
        const auto drive = owner.lock();
        if (!drive) return;
        std::shared_ptr<Item> item;
        UploadManifest m;
        {
            // The strands' queues are the items' (tree lock); the line of strands is the outbox's.
            Guard tree(outbox.tree_.lock());
            std::unique_lock<std::mutex> guard(outbox.lock_);
            // A strand whose waiting snapshots were all dropped meanwhile has nothing to do.
            while (!outbox.readyStrands_.empty() && outbox.readyStrands_.front()->uploadQueue.empty()) {
                outbox.readyStrands_.front()->uploadScheduled = false;
                outbox.readyStrands_.pop_front();
            }
            if (outbox.readyStrands_.empty()) {
                --outbox.activeLanes_;
                ++outbox.changes_;
                guard.unlock();
                outbox.changed_.notify_all();
                return;
            }
            item = std::move(outbox.readyStrands_.front());
            outbox.readyStrands_.pop_front();
            m = std::move(item->uploadQueue.front());
            item->uploadQueue.pop_front();
        }
        outbox.upload(m, true);
        StrandStart start;
        {
            Guard tree(outbox.tree_.lock());
            item->uploadScheduled = false;
            if (!item->uploadQueue.empty()) start = outbox.scheduleStrand(item);
        }
        outbox.startStrands(start);
    }
}

void DriveOutbox::runSettleTimer(const std::weak_ptr<void>& owner, DriveOutbox& outbox) {
    for (;;) {
        std::int64_t wait = 0;
        {
            const auto drive = owner.lock();
            if (!drive) return;
            StrandStart start;
            {
                std::lock_guard<std::mutex> guard(outbox.lock_);
                const auto now = Clock::nowMs();
                const int lanes = outbox.uploadLanes_.load();
                while (!outbox.settling_.empty() && outbox.settling_.begin()->first <= now) {
                    outbox.readyStrands_.push_back(std::move(outbox.settling_.begin()->second));
                    outbox.settling_.erase(outbox.settling_.begin());
                    if (outbox.activeLanes_ < lanes) {
                        ++outbox.activeLanes_;
                        ++start.lanes;
                    }
                }
                if (outbox.settling_.empty()) {
                    outbox.settleTimerRunning_ = false;
                } else {
                    wait = outbox.settling_.begin()->first - now;
                }
            }
            outbox.startStrands(start);
            if (wait <= 0) return;
        }
        try {
            Clock::sleepFor(std::chrono::milliseconds(wait));
        } catch (const CancellationError&) {
            // a detached timer is never cancelled; look again all the same
        }
    }
}

void DriveOutbox::releaseSettling() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [due, item] : settling_) readyStrands_.push_back(std::move(item));
        settling_.clear();
    }
    resumeUploads();
}

void DriveOutbox::resumeUploads() {
    StrandStart start;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto waiting = static_cast<int>(readyStrands_.size());
        while (activeLanes_ < uploadLanes_.load() && start.lanes < waiting) {
            ++activeLanes_;
            ++start.lanes;
        }
    }
    startStrands(start);
}

// ---- The outbox worker ----

void DriveOutbox::kickOutbox() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (workerRunning_) return;
        workerRunning_ = true;
    }
    startOutboxWorker();
}

void DriveOutbox::startOutboxWorker() {
    Task<void>::detached(TaskPriority::utility, [owner = hooks_.owner, this] {
        // From here on the run keeps the drive alive until it ends.
        if (const auto drive = owner.lock()) runOutboxWorker();
    });
}

void DriveOutbox::runOutboxWorker() {
    std::vector<std::pair<std::int64_t, stdfs::path>> entries;
    const auto listed = listing(outboxDir_);
    for (const auto& path : listed.value_or(std::vector<stdfs::path>{})) {
        if (path.extension() == ".json") entries.emplace_back(snapshotTime(std::nullopt, path), path);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // An outbox that couldn't be listed, or a record that couldn't be read or looked at, waits
    // for the next pass: a failed read says nothing about the record.
    bool kept = !listed;
    kept |= trashRemovedNodes();
    for (const auto& [time, path] : entries) {
        const auto read = readManifest(path);
        const auto& m = read.record;
        if (read.failed) {
            kept = true;
            continue;
        }
        if (!m || m->id != path.stem().string()) {
            // Gone meanwhile: uploaded or dropped by another task.
            const auto there = existsQuietly(path);
            kept |= there == Found::unknown;
            if (there != Found::yes) continue;
            // A record that is no record can't be uploaded; its data is kept for the user.
            const auto stem = path.stem().string();
            if (!claim(stem)) continue;
            const auto data = isRegularFile(outboxDir_ / (stem + ".data"));
            if (data == Found::unknown) {
                kept = true;
            } else if (data == Found::no || setAside(stem, "", kUnreadableText)) {
                removeQuietly(path);
            }
            forgetOutboxEntry(stem);
            unclaim(stem);
            continue;
        }
        auto entry = *m;
        noteEntry(entry);
        {
            Guard guard(tree_.lock());
            const auto it = entry.itemID ? tree_.find(*entry.itemID) : nullptr;
            // The item's own strand uploads it.
            if (it && it->queuedUploads >= 1) continue;
            // Without its item the service may hold it already: a run cut short before it went.
            entry.fromEarlierRun = !it;
        }
        if (waitingForRoom(entry.id)) {
            kept = true;
            continue;
        }
        kept |= uploadEntry(entry, false);
    }
    // Removals handed on while this run went through the entries (it was not started for them).
    kept |= trashRemovedNodes();

    {
        std::lock_guard<std::mutex> guard(lock_);
        workerRunning_ = false;
        if (kept) {
            backoffMs_ = std::min(kLongestRetryMs, std::max(kFirstRetryMs, backoffMs_ * 2));
            retryAt_ = Clock::nowMs() + backoffMs_;
        } else {
            backoffMs_ = 0;
            retryAt_ = 0;
        }
    }
    signalChange();
}

// ---- Removed files' nodes ----

void DriveOutbox::undoWhenUploaded(const std::string& id) {
    std::lock_guard<std::mutex> guard(parkLock_);
    const auto json = outboxDir_ / (id + ".json");
    const auto read = readManifest(json);
    const auto& m = read.record;
    if (!read.failed && (!m || m->id != id)) return;  // its upload ended meanwhile
    // A version of a node goes with that node, wherever the removal put it. A record that can't
    // be read still goes: the upload's end undoes what it made from the item it was taken of.
    if (m && m->id == id && !m->nodeId) {
        DriveRemoval removal{id, std::nullopt, m->ownContents.value_or(std::vector<std::string>{}), m->name, session_.accountId()};
        if (uploading_.contains(id)) {
            // Recorded now, for a run that ends before the upload does; the upload's end
            // decides whether it is needed (settleUndo).
            writeRemoval(removal);
        } else if (!removal.contents.empty()) {
            trashWhenRemoved(std::nullopt, std::move(removal.contents), std::move(removal.name));
        }
    }
    removeQuietly(json);
}

void DriveOutbox::writeRemoval(const DriveRemoval& removal) const {
    try {
        writeRecord(removalsDir_ / (removal.id + ".json"), removal.encode(), fs::Durability::process);
    } catch (const std::exception& error) {
        logLine("couldn't record the removal of " + removal.name + " for a restart: " + error.what());
    }
}

bool DriveOutbox::settleUndo(const std::string& id, bool adopted) {
    const auto path = removalsDir_ / (id + ".json");
    if (adopted) {
        // The upload's end undid it.
        removeQuietly(path);
        return true;
    }
    auto read = readRemoval(path);
    if (read.failed) {
        // Kept, and read again by the worker's passes until it can be.
        {
            std::lock_guard<std::mutex> guard(removedLock_);
            unreadRemovals_.insert(id);
        }
        kickOutbox();
        return true;
    }
    auto& removal = read.record;
    if (!removal || removal->contents.empty()) {
        // It never reached its completion.
        removeQuietly(path);
        return removal.has_value();
    }
    {
        std::lock_guard<std::mutex> guard(removedLock_);
        removed_.push_back(std::move(*removal));
    }
    kickOutbox();
    return true;
}

void DriveOutbox::trashWhenRemoved(std::optional<std::string> nodeId, std::vector<std::string> contents, std::string name) {
    DriveRemoval removal{drive_names::newKey(), std::move(nodeId), std::move(contents), std::move(name), session_.accountId()};
    writeRemoval(removal);
    {
        std::lock_guard<std::mutex> guard(removedLock_);
        removed_.push_back(std::move(removal));
    }
    kickOutbox();
}

void DriveOutbox::reviveRemovals() {
    fs::removeAbandonedTemporaries(removalsDir_);
    std::vector<DriveRemoval> revived;
    std::vector<std::string> unread;
    const auto listed = listing(removalsDir_);
    for (const auto& path : listed.value_or(std::vector<stdfs::path>{})) {
        const auto read = readRemoval(path);
        // Kept for the worker's passes, which read it again.
        if (read.failed && path.extension() == ".json") {
            unread.push_back(path.stem().string());
            continue;
        }
        const auto& removal = read.record;
        // The id names the file, so only a record whose id is its own file's key counts.
        if (!removal || path.extension() != ".json" || removal->id != path.stem().string()) {
            removeQuietly(path);
            continue;
        }
        revived.push_back(*removal);
    }
    std::lock_guard<std::mutex> guard(removedLock_);
    for (auto& removal : revived) removed_.push_back(std::move(removal));
    unreadRemovals_.insert(unread.begin(), unread.end());
    if (!listed) removalsUnlisted_ = true;
}

bool DriveOutbox::trashRemovedNodes() {
    std::vector<DriveRemoval> todo;
    std::set<std::string> unread;
    bool unlisted = false;
    {
        std::lock_guard<std::mutex> guard(removedLock_);
        todo.swap(removed_);
        unread.swap(unreadRemovals_);
        unlisted = std::exchange(removalsUnlisted_, false);
        removedInHand_ = todo.size() + unread.size() + (unlisted ? 1 : 0);
    }
    // Records an earlier pass couldn't list or read: read again now.
    if (unlisted) {
        if (const auto listed = listing(removalsDir_)) {
            std::set<std::string> inHand;
            for (const auto& removal : todo) inHand.insert(removal.id);
            for (const auto& path : *listed) {
                if (path.extension() == ".json" && !inHand.contains(path.stem().string())) unread.insert(path.stem().string());
            }
            unlisted = false;
        }
    }
    std::set<std::string> unreadStill;
    for (const auto& id : unread) {
        const auto path = removalsDir_ / (id + ".json");
        auto read = readRemoval(path);
        if (read.failed) {
            unreadStill.insert(id);
        } else if (!read.record || read.record->id != id) {
            removeQuietly(path);
        } else {
            todo.push_back(std::move(*read.record));
        }
    }
    std::vector<DriveRemoval> left;
    // One look at the service serves every removal of this pass (a trash ends with one too).
    bool synced = false;
    for (auto& removed : todo) {
        try {
            const auto e = session_.engine();
            // Never a node of another account than the one the file was removed from.
            if (removed.account && e->session().accountId != *removed.account) {
                removeQuietly(removalsDir_ / (removed.id + ".json"));
                continue;
            }
            auto nodeId = removed.nodeId;
            if (!nodeId) {
                // Only a look at the service tells whether an unanswered completion made the node.
                if (!synced) e->sync();
                synced = true;
                if (const auto row = nodeWithOwnContents(removed.contents)) nodeId = row->id;
            }
            if (nodeId) {
                try {
                    e->trash(*nodeId);
                    synced = true;
                } catch (const APIError& error) {
                    if (!error.isGone()) throw;
                }
                logLine("removed " + removed.name + " from the service, as it was on the volume");
            }
            removeQuietly(removalsDir_ / (removed.id + ".json"));
        } catch (const CancellationError&) {
            left.push_back(std::move(removed));
        } catch (const std::exception& error) {
            logLine("couldn't remove " + removed.name + " from the service yet: " + error.what());
            left.push_back(std::move(removed));
        }
    }
    std::lock_guard<std::mutex> guard(removedLock_);
    removedInHand_ = 0;
    for (auto& removed : left) removed_.push_back(std::move(removed));
    unreadRemovals_.insert(unreadStill.begin(), unreadStill.end());
    removalsUnlisted_ |= unlisted;
    return !left.empty() || !unreadStill.empty() || unlisted;
}

// ---- One entry ----

void DriveOutbox::upload(const UploadManifest& m, bool queued) { uploadEntry(m, queued); }

bool DriveOutbox::uploadEntry(const UploadManifest& m, bool queued, bool startOver) {
    std::shared_ptr<Item> item;
    if (m.itemID) item = tree_.find(*m.itemID);
    const auto giveBack = [&] {
        if (!item || !queued) return;
        Guard guard(tree_.lock());
        if (item->queuedUploads > 0) --item->queuedUploads;
    };
    // Ids name files; the claim keeps every other task off this entry while it is worked on.
    if (!drive_names::isKey(m.id) || !claim(m.id)) {
        giveBack();
        return false;
    }
    ++entriesInHand_;
    {
        std::lock_guard<std::mutex> guard(parkLock_);
        uploading_.insert(m.id);
    }

    const auto dataURL = outboxDir_ / (m.id + ".data");
    const auto jsonURL = outboxDir_ / (m.id + ".json");
    const auto takenAt = snapshotTime(m, jsonURL);
    bool kept = false;

    bool dropped = false;
    bool adopted = false;
    bool expired = false;
    bool savedOver = false;
    if (item) {
        Guard guard(tree_.lock());
        // Removed on the volume, or moved to where nothing is uploaded: the snapshot goes.
        dropped = item->unlinked || item->backing().kind == Backing::Kind::local;
    }
    const auto data = isRegularFile(dataURL);
    if (data == Found::unknown && !dropped) {
        // Whether its data is there can't be told now: the entry waits for the next pass.
        kept = true;
    } else if (data != Found::yes) {
        // Gone, or something the drive never leaves here (a link is not followed, nor a FIFO read).
        removeQuietly(jsonURL);
        removeQuietly(dataURL);
    } else if (dropped) {
        removeQuietly(dataURL);
        removeQuietly(jsonURL);
    } else {
        try {
            const auto e = session_.engine();
            if (m.account && !m.account->empty() && e->session().accountId != *m.account) {
                // Never uploaded into another account than the one it was written under.
                logLine("upload of " + m.name + " failed: " + kOtherAccountText);
                setAside(m.id, m.name, kOtherAccountText);
            } else {
                auto target = resolveTarget(m, item);
                if (!target.nodeId && target.ownContents) {
                    // An earlier snapshot of this new file went up, and the run ended before the
                    // file learnt its node: this one is that node's next version.
                    if (const auto row = nodeWithOwnContents(*target.ownContents)) target.nodeId = row->id;
                }
                const auto plan = planUpload(target, readers_);
                Uploaded uploaded;
                if (auto done = uploadedBefore(target, dataURL, *e)) {
                    // A run cut short after the service took the file and before the entry went.
                    uploaded = {std::move(*done), target.nodeId ? UploadKind::version : UploadKind::newFile};
                } else {
                    // The service work of an upload (sealing, hashing, sending) runs below the
                    // volume's requests; its folders' records are written back at this priority.
                    uploaded = runAtPriority(TaskPriority::background, [&] {
                        if (plan.kind == UploadKind::version) return uploadVersion(dataURL, *plan.nodeId, target, target.mtime, *e);
                        return land(plan, dataURL, target, target.mtime, *e);
                    });
                }
                dropSuperseded(target, takenAt, uploaded.node.id);
                if (item) {
                    adopt(item, std::move(uploaded));
                    adopted = true;
                }
                // Only once the file's place is replayed on the node: the completion may have put
                // the node back where the upload began, and a run ending before the replay finds
                // the entry again, which shows the file where it is and moves the node there.
                removeQuietly(dataURL);
                removeQuietly(jsonURL);
                notifyChanged();
            }
        } catch (const SavedOver&) {
            // Never completed: the newer save's upload stands for these bytes.
            savedOver = true;
            removeQuietly(dataURL);
            removeQuietly(jsonURL);
        } catch (...) {
            kept = handleUploadFailure(m, std::current_exception());
            expired = kept && startsOverAtOnce(std::current_exception());
        }
    }

    std::unique_lock<std::mutex> parking(parkLock_);
    uploading_.erase(m.id);
    // A record that can't be looked at stays (kept for the next pass, which looks again).
    const auto record = existsQuietly(jsonURL);
    if (record == Found::unknown) kept = true;
    if (record == Found::no) {
        // Its record went while it was worked on (the file was removed): nothing of it stays.
        removeQuietly(dataURL);
        kept = false;
        std::vector<std::string> completing;
        if (item) {
            Guard guard(tree_.lock());
            item->outboxIds.erase(m.id);
            // Failed once its completion was sent: the service may have made the node all the same.
            if (!adopted && !savedOver && item->unlinked && !item->backing().isRemote()) completing = item->ownContents;
        }
        if (existsQuietly(removalsDir_ / (m.id + ".json")) != Found::no && settleUndo(m.id, adopted || savedOver)) {
            // settled with its record
        } else if (!completing.empty()) {
            trashWhenRemoved(std::nullopt, std::move(completing), m.name);
        }
    }
    parking.unlock();
    if (item) {
        giveBack();
        // A copy that stays keeps a record of what its file is bound to after the upload.
        if (!staging_.dropStagingIfIdle(item) && adopted) staging_.saveStagingManifest(item);
    }
    // Gone or set aside; kept after a failure, as its record now says (it may have been retargeted).
    if (const auto left = kept ? readManifest(jsonURL) : Read<UploadManifest>{}; left.record && left.record->id == m.id) {
        noteEntry(*left.record);
    } else if (!left.failed) {
        forgetOutboxEntry(m.id);
    }
    unclaim(m.id);
    --entriesInHand_;
    signalChange();
    // The service discarded the upload's session (the engine dropped its record), or the node
    // went to the trash: the upload starts over at once in a new session, as the entry now stands.
    if (expired && startOver) {
        // A record that can't be read now is kept for the worker's next pass.
        if (auto again = readManifest(jsonURL).record; again && again->id == m.id) {
            again->fromEarlierRun = m.fromEarlierRun;
            return uploadEntry(*again, false, false);
        }
    }
    return kept;
}

std::optional<LocalNode> DriveOutbox::nodeWithOwnContents(const std::vector<std::string>& contents) {
    for (const auto& content : contents) {
        auto row = readers_.read([&](DriveMirror& mr) { return mr.nodeByContentId(content); });
        if (row && !row->purged && !row->deletedAt && !row->isFolder) return row;
    }
    return std::nullopt;
}

DriveOutbox::UploadManifest DriveOutbox::resolveTarget(const UploadManifest& m, const std::shared_ptr<Item>& item) {
    UploadManifest target = m;
    if (!item) return target;
    const auto now = uploadTarget(*item, tree_, readers_);
    now.applyTo(target);
    // A time set after the snapshot (as "cp -p" does after closing) goes with it, unless newer
    // changes wait for a snapshot of their own.
    if (!now.dirty) target.mtime = now.mtime;
    return target;
}

std::optional<LocalNode> DriveOutbox::uploadedBefore(const UploadManifest& target, const stdfs::path& data, Engine& engine) {
    // Only entries left by an earlier run: this run's own are uploaded once by it. Recovered
    // copies are new files of their own.
    if (!target.fromEarlierRun || target.recovered.value_or(false)) return std::nullopt;
    try {
        engine.sync();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::error_code error;
    const auto size = stdfs::file_size(data, error);
    if (error) return std::nullopt;
    std::optional<LocalNode> candidate;
    if (target.nodeId) {
        // A version: the node changed from the entry's base to contents of its size and time.
        auto node = readers_.read([&](DriveMirror& mr) { return mr.node(*target.nodeId); });
        if (node && !node->purged && !node->deletedAt && target.baseContentId && node->contentId != target.baseContentId &&
            node->size == static_cast<std::int64_t>(size) && node->mtime == target.mtime) {
            candidate = std::move(node);
        }
    } else {
        // The upload records the entry's own time to the millisecond.
        const auto folder = landingFolder(target.parentId, readers_);
        auto found = readers_.read([&](DriveMirror& mr) { return mr.child(folder, target.name); });
        if (found && !found->isFolder && found->size == static_cast<std::int64_t>(size) && found->mtime == target.mtime &&
            found->name == target.name) {
            candidate = std::move(found);
        }
    }
    if (!candidate) return std::nullopt;
    // Name, size and time are shared by a file copied with its time kept, or another device's
    // edit: only the same bytes prove the upload went through. Anything short of that uploads
    // again, kept as a version or a numbered copy, never lost.
    try {
        if (sameContents(engine, *candidate, data)) return candidate;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& failure) {
        logLine("couldn't compare " + target.name + " with the service's copy: " + failure.what());
    }
    return std::nullopt;
}

DriveOutbox::Uploaded DriveOutbox::land(const UploadPlan& plan, const stdfs::path& data, const UploadManifest& m,
                                        std::int64_t mtimeMs, Engine& engine) {
    UploadOptions options{.mtime = mtimeMs, .followLinks = false};
    options.beforeComplete = ownContentRecorder(m);
    return {carryOut(plan, data, engine, std::move(options), tree_, itemOfEntry(m.itemID)), plan.kind};
}

bool DriveOutbox::handleUploadFailure(const UploadManifest& m, const std::exception_ptr& error) {
    logLine("upload of " + m.name + " failed: " + failureText(error, "an unknown failure"));
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        const auto status = e.status();
        if (e.isNotFound()) {
            // The record as it stands (it may know more than when this upload began); one removed
            // meanwhile (the file was removed) is not written back.
            if (m.parentId != DriveMirror::rootId) {
                if (auto retargeted = readManifest(outboxDir_ / (m.id + ".json")).record; retargeted && retargeted->id == m.id) {
                    retargeted->parentId = std::string(DriveMirror::rootId);
                    rewriteEntry(*retargeted);
                }
            }
            return true;
        }
        if (e.isQuota()) {
            waitForRoom(m, e.message());
            return true;
        }
        // Worth another try later: no answer, busy or failing, or refusals that pass.
        if (e.isTransient() || status == 401 || status == 402 || status == 408 || status == 409) {
            return true;
        }
        // The session expired (the service discarded it), or the node went to the trash
        // meanwhile: a new upload takes the file.
        if (startsOverAtOnce(std::current_exception())) return true;
        setAside(m.id, m.name, e.message());
        return false;
    } catch (...) {
        return true;
    }
}

void DriveOutbox::waitForRoom(const UploadManifest& m, const std::string& message) {
    // The figures the writes are checked against, as the service has them now.
    session_.refreshAccount();
    const auto account = session_.account();
    bool told = false;
    {
        std::lock_guard<std::mutex> guard(roomLock_);
        auto [wait, fresh] = roomWaits_.try_emplace(m.id);
        told = !fresh;
        wait->second.waitMs = std::min(kLongestRoomWaitMs, std::max(kFirstRoomWaitMs, wait->second.waitMs * 2));
        wait->second.retryAt = Clock::nowMs() + wait->second.waitMs;
        wait->second.freeAtRefusal = account ? account->freeBytes() : 0;
    }
    if (!told) notifyUser("\u201c" + (m.name.empty() ? m.id : m.name) + "\u201d couldn't upload: " + message);
}

bool DriveOutbox::waitingForRoom(const std::string& id) {
    const auto account = session_.account();
    std::lock_guard<std::mutex> guard(roomLock_);
    const auto wait = roomWaits_.find(id);
    if (wait == roomWaits_.end()) return false;
    if (account && account->freeBytes() > wait->second.freeAtRefusal) return false;
    return Clock::nowMs() < wait->second.retryAt;
}

stdfs::path DriveOutbox::notUploadedDir() const { return StreamingPaths::root(dataDir_) / "not uploaded"; }

bool DriveOutbox::setAside(const std::string& id, const std::string& name, const std::string& message) {
    StreamingPaths::ensure(StreamingPaths::root(dataDir_));
    const auto folder = StreamingPaths::ensure(notUploadedDir());
    const auto dataURL = outboxDir_ / (id + ".data");
    const std::string wanted = name.empty() ? id : id + " " + name;
    bool moved = false;
    for (int attempt = 1; attempt <= Engine::maxNameAttempts && !moved; ++attempt) {
        const auto destination = folder / safeComponent(wanted, attempt < 2 ? "" : " " + std::to_string(attempt));
        // Never over another set-aside file.
        if (::renameat2(AT_FDCWD, dataURL.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (!moved) {
        // The entry stays whole in the outbox: its manifest is deleted only with its data moved.
        logLine("couldn't set aside " + (name.empty() ? id : name) + "; it stays in the outbox");
        return false;
    }
    removeQuietly(outboxDir_ / (id + ".json"));
    forgetOutboxEntry(id);
    const std::string shown = name.empty() ? id : name;
    notifyUser("\u201c" + shown + "\u201d couldn't upload: " + message);
    return true;
}

void DriveOutbox::notifyUser(const std::string& text) {
    try {
        mirror_.setMeta("toast", text);
    } catch (const std::exception&) {
        // the signal goes all the same
    }
    VTNotify::post(VTNotify::toast);
}

// ---- Waiting ----

bool DriveOutbox::hasUploadsInFlight() const {
    {
        std::lock_guard<std::mutex> guard(removedLock_);
        if (!removed_.empty() || removedInHand_ > 0 || !unreadRemovals_.empty() || removalsUnlisted_) return true;
    }
    // An outbox that can't be listed is not known to be empty.
    const auto listed = listing(outboxDir_);
    if (!listed) return true;
    for (const auto& path : *listed) {
        if (path.extension() == ".json") return true;
    }
    return false;
}

bool DriveOutbox::waitForUploads(double timeout) {
    std::int64_t span = 0;
    if (std::isfinite(timeout) && timeout > 0) span = timeout >= 9.0e12 ? INT64_MAX / 4 : static_cast<std::int64_t>(timeout * 1000);
    const std::int64_t deadline = Clock::nowMs() + span;
    for (;;) {
        if (Clock::nowMs() >= deadline) return false;
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            seen = changes_;
        }
        // Looked at under the tree lock alone: the outbox lock is never held while taking it.
        // An upload whose entry has left the outbox still ends its file's records after that.
        const bool queued = entriesInHand_.load() > 0 || tree_.any([](const Item& it) { return it.queuedUploads >= 1; });
        if (!queued) {
            if (!hasUploadsInFlight()) return true;
            // Entries left by an earlier run or kept after a failure: the worker takes them,
            // started again only once its back-off allows while the service stays away.
            bool start = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!workerRunning_ && Clock::nowMs() >= retryAt_) {
                    workerRunning_ = true;
                    start = true;
                }
            }
            if (start) startOutboxWorker();
        }
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, kWaitPause, [&] { return changes_ != seen; });
    }
}

// ---- The outbox at start-up ----

void DriveOutbox::reviveOutbox() {
    struct Entry {
        UploadManifest m;
        std::int64_t takenAt = 0;
    };
    // A file's snapshots: by its node (or the node an earlier upload of a new file made), else by
    // the staging copy they were taken of, else (entries of older runs) by folder and folded name.
    std::map<std::string, std::vector<Entry>> files;
    const auto listed = listing(outboxDir_);
    // The index holds every entry only when each was read.
    bool indexed = listed.has_value();
    for (const auto& path : listed.value_or(std::vector<stdfs::path>{})) {
        if (path.extension() != ".json") continue;
        auto read = readManifest(path);
        indexed &= !read.failed;
        auto& m = read.record;
        if (!m || m->id != path.stem().string()) continue;
        noteEntry(*m);
        // Unreadable ones, and recovered copies (new files of their own), are the worker's.
        if (m->recovered.value_or(false)) continue;
        std::string key;
        std::optional<LocalNode> made;
        if (!m->nodeId && m->ownContents) made = nodeWithOwnContents(*m->ownContents);
        if (m->nodeId) {
            key = "node:" + *m->nodeId;
        } else if (made) {
            // A new file's snapshot whose earlier upload made its node: one of that node's file.
            key = "node:" + made->id;
        } else if (m->chain) {
            key = "chain:" + *m->chain;
        } else {
            key = "name:" + m->parentId + "/" + drive_names::folded(m->name);
        }
        const auto takenAt = snapshotTime(m, path);
        files[key].push_back({std::move(*m), takenAt});
    }
    if (indexed) {
        std::lock_guard<std::mutex> guard(indexLock_);
        indexedAll_ = true;
    }
    const auto account = session_.accountId();
    for (auto& [key, entries] : files) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.takenAt < b.takenAt; });
        // The newest holds every byte of the older ones, and takes what they know of the node:
        // contents an older one's upload put there (its completion went through just before the
        // run ended) are this file's own, not another device's change.
        auto& newest = entries.back().m;
        auto own = newest.ownContents.value_or(std::vector<std::string>{});
        bool learnt = false;
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            for (const auto& content : entries[i].m.ownContents.value_or(std::vector<std::string>{})) learnt |= addOwnContent(own, content);
        }
        // Written before the older records go, so that a run ending in between loses nothing.
        if (learnt) newest.ownContents = std::move(own);
        if (learnt && claim(newest.id)) {
            rewriteEntry(newest);
            unclaim(newest.id);
        }
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            const auto& old = entries[i].m;
            if (!claim(old.id)) continue;
            deleteEntry(old.id, nullptr);
            unclaim(old.id);
            logLine("dropped an older snapshot of " + old.name + ": a newer one waits for upload");
        }
        // Another account's entries are set aside by the worker, never shown.
        if (newest.account && !newest.account->empty() && newest.account != account) continue;
        reviveEntry(newest);
    }
}

void DriveOutbox::reviveEntry(UploadManifest m) {
    const auto data = outboxDir_ / (m.id + ".data");
    if (isRegularFile(data) != Found::yes) return;
    const std::string root(DriveMirror::rootId);

    // Where the file shows: its node's item where the node stands, else a new entry of its
    // folder (a new file, or one renamed, or renamed over its node, since it was last uploaded).
    std::optional<LocalNode> row;
    bool replacing = m.replacing.value_or(false);
    if (m.nodeId) {
        row = readers_.read([&](DriveMirror& mr) { return mr.node(*m.nodeId); });
        if (!row || row->purged || row->deletedAt || row->isFolder) return;  // the upload decides
    } else if (m.ownContents) {
        // A new file whose earlier snapshot went up before it learnt its node (the run ended, or
        // it was saved again meanwhile): these newer bytes are that node's next version. Its moves
        // since were its own, not yet the node's: it shows where it was, in the node's place.
        row = nodeWithOwnContents(*m.ownContents);
        replacing = true;
    }
    std::shared_ptr<Item> it;
    bool made = false;
    // The file is its node: it shows where the node is now (renamed here or elsewhere since).
    if (row && (!replacing || (row->parentId.value_or(root) == m.parentId && row->name == m.name))) {
        std::uint64_t dir = drive_names::rootID;
        if (const auto parentNode = row->parentId.value_or(root); parentNode != root) {
            // The folder's item too, so that the file's records can name its folder.
            const auto folder = readers_.read([&](DriveMirror& mr) { return mr.node(parentNode); });
            if (!folder || folder->purged || folder->deletedAt || !folder->isFolder) return;
            dir = tree_.itemFor(*folder, tree_.parentIdOf(*folder))->id;
        }
        it = tree_.itemFor(*row, dir);
    } else {
        std::uint64_t dir = drive_names::rootID;
        if (m.parentId != root) {
            const auto folder = readers_.read([&](DriveMirror& mr) { return mr.node(m.parentId); });
            if (!folder || folder->purged || folder->deletedAt || !folder->isFolder) return;
            dir = tree_.itemFor(*folder, tree_.parentIdOf(*folder))->id;
        }
        if (!drive_names::isValidComponent(m.name) || drive_names::isLocalOnly(m.name)) return;
        // A file taking a node's place is a new entry of its folder until its upload.
        try {
            const auto found = tree_.lookup(m.name, dir);
            // Taken by anything but the very node the file stands for: it goes up beside it.
            if (!row || found.id != tree_.itemFor(*row, tree_.parentIdOf(*row))->id) return;
        } catch (const POSIXError& error) {
            // Only a name that is not there is free. After a failed look the file is not shown:
            // a new entry would hide what holds the name. Its upload puts it beside that.
            if (error.code() != ENOENT) return;
        } catch (const std::exception&) {
            return;
        }
        it = std::make_shared<Item>(tree_.randomID(), false, Backing::pending(), dir, m.name, m.mtime, m.createdAt.value_or(m.mtime));
        made = true;
    }
    {
        Guard guard(tree_.lock());
        if (it->staging() || it->queuedUploads >= 1) return;
    }
    const auto key = drive_names::newKey();
    const auto staging = staging_.dir() / (key + ".data");
    if (!DriveStaging::clone(data, staging)) {
        removeQuietly(staging);
        return;
    }
    std::error_code error;
    const auto size = static_cast<std::int64_t>(stdfs::file_size(staging, error));
    if (error) {
        removeQuietly(staging);
        return;
    }
    m.itemID = it->id;
    m.chain = key;
    m.fromEarlierRun = true;
    {
        Guard guard(tree_.lock());
        it->setStaging(staging);
        it->setStagingKey(key);
        it->setBaseContentId(m.baseContentId);
        it->size = size;
        it->mtime = m.mtime;
        it->dirty = false;
        it->snapshotAt = Clock::nowMs();
        it->ownContents = m.ownContents.value_or(std::vector<std::string>{});
        it->outboxIds.insert(m.id);
        ++it->queuedUploads;
        if (made) {
            if (row) tree_.setReplaces(*it, row->id);
            tree_.addToOverlay(it, it->parent);
        }
    }
    saveEntry(m);
    staging_.saveStagingManifest(it);
    queueUpload(it, m);
}

}  // namespace vt

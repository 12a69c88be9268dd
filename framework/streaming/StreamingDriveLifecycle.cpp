#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/DriveWaits.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;

// A writer idle for longer than this is snapshotted even though its file is still open.
constexpr double kIdleWriterSeconds = 60;
// The account is refreshed every this many passes, and the piece cache rescanned every this many.
constexpr std::uint64_t kAccountEveryPasses = 3;
constexpr std::uint64_t kRescanEveryPasses = 30;
// How often shutdown looks again whether the uploads are done.
constexpr auto kShutdownPoll = std::chrono::milliseconds(250);

using drive_waits::sleepQuietly;
using drive_waits::span;

// The drive whose refresh pass runs on this thread: a drive released during its own pass must
// not wait for the pass to end.
thread_local const StreamingDrive* passOfDrive = nullptr;

}  // namespace

void StreamingDrive::activate() {
    const auto e = engine();
    const auto root = readers_->read([](DriveMirror& m) { return m.node("root"); });
    if (!root) {
        e->sync();
    } else {
        try {
            e->sync();
        } catch (const std::exception& error) {
            logLine(std::string("sync at activation failed: ") + error.what());
        }
    }
    session_->markSynced();
    refreshAccount();

    // Local-only files live for one run of the drive, but the files of items the host can still
    // reach (a drive activated again) are theirs and stay.
    std::set<stdfs::path> inUse;
    tree_->select([&inUse](const Item& it) {
        if (it.unlinked) return false;
        if (const auto staging = it.staging()) inUse.insert(*staging);
        return false;
    });
    std::error_code error;
    std::vector<stdfs::path> leftovers;
    for (stdfs::directory_iterator entry(localDir_, error), end; !error && entry != end; entry.increment(error)) {
        if (!inUse.contains(entry->path())) leftovers.push_back(entry->path());
    }
    for (const auto& path : leftovers) {
        std::error_code ignored;
        stdfs::remove_all(path, ignored);
    }

    addSyntheticFiles();
    outbox_->recoverStaging();
    outbox_->reviveOutbox();
    outbox_->reviveRemovals();
    outbox_->kickOutbox();
}

void StreamingDrive::refreshAccount() { session_->refreshAccount(); }

void StreamingDrive::addSyntheticFiles() {
    // Never destroyed: the background loop may still run while the process exits.
    static const std::string& name = *new std::string(".metadata_never_index");
    if (tree_->overlayItem(rootID, folded(name))) return;
    const bool wasReadOnly = readOnly.exchange(false);
    try {
        createFile(name, rootID);
    } catch (const std::exception& error) {
        logLine(std::string("could not add ") + name + ": " + error.what());
    }
    readOnly = wasReadOnly;
}

void StreamingDrive::startBackground(double interval) {
    if (background_) background_->cancel();
    const std::weak_ptr<StreamingDrive> weak = weak_from_this();
    const auto period = span(interval);
    background_ = Task<void>::detached(TaskPriority::utility, [weak, period] {
        std::uint64_t pass = 0;
        while (!isCancelled()) {
            // Cancelled during the sleep, the pass still runs once.
            sleepQuietly(period);
            auto drive = weak.lock();
            if (!drive) return;
            passOfDrive = drive.get();
            ++pass;
            drive->pollRemote();
            if (pass % kAccountEveryPasses == 0) drive->refreshAccount();
            const double now = static_cast<double>(Clock::nowMs()) / 1000;
            const auto idle = drive->tree_->select(
                [now](const Item& it) { return it.dirty && (!it.openWrite || now - it.lastWrite > kIdleWriterSeconds); });
            for (const auto& it : idle) drive->outbox_->scheduleFlush(it);
            drive->outbox_->kickOutbox();
            if (pass % kRescanEveryPasses == 0) drive->cache_->rescan();
            drive.reset();  // when this was the last hold, the drive goes here, knowing it is its own pass
            passOfDrive = nullptr;
        }
    });
}

void StreamingDrive::pollRemote() {
    if (session_->pollRemote()) notifyChanged();
    // Moves and removals the mirror could not record show as done until it has learnt them.
    tree_->settleUnrecorded();
}

bool StreamingDrive::syncIfStale(double maxAge, double wait) { return session_->syncIfStale(maxAge, wait); }

void StreamingDrive::shutdown(double timeout) {
    if (background_) background_->cancel();
    const auto dirty = tree_->select([](const Item& it) { return it.dirty; });
    for (const auto& it : dirty) outbox_->scheduleFlush(it);
    outbox_->releaseSettling();

    const auto deadline = Clock::nowMs() + span(timeout).count();
    while (Clock::nowMs() < deadline && hasUploadsInFlight()) {
        try {
            sleepFor(std::min(kShutdownPoll, std::chrono::milliseconds(deadline - Clock::nowMs())));
        } catch (const CancellationError&) {
            return;
        }
    }
    // An upload ends a little after its entry leaves the outbox: the drive waits for that end too.
    outbox_->waitForUploadTasks(deadline);
}

void StreamingDrive::stopBackgroundWork() {
    const auto syncs = session_->cancelSyncs();
    if (background_) background_->cancel();
    for (const auto& t : syncs) t.wait();
    if (background_ && passOfDrive != this) background_->wait();
    // The reader's tagging and read-ahead outlive a read; none may still be using the key store
    // or the cipher library when the process goes on to exit.
    if (reader_) reader_->waitUntilIdle();
}

}  // namespace vt

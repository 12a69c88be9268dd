#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
namespace stdfs = std::filesystem;

// A writer idle for longer than this is snapshotted even though its file is still open.
constexpr double kIdleWriterSeconds = 60;
// The account is refreshed every this many passes, and the piece cache rescanned every this many.
constexpr std::uint64_t kAccountEveryPasses = 3;
constexpr std::uint64_t kRescanEveryPasses = 30;
// How often shutdown looks again whether the uploads are done.
constexpr auto kShutdownPoll = std::chrono::milliseconds(250);

// The drive whose refresh pass runs on this thread: a drive released during its own pass must
// not wait for the pass to end.
thread_local const StreamingDrive* passOfDrive = nullptr;

// A span of seconds as clock milliseconds; values that are not finite or negative count as none.
std::chrono::milliseconds span(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
    const double ms = std::ceil(seconds * 1000);
    if (ms >= 9.0e15) return std::chrono::milliseconds(9'000'000'000'000'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Sleeps on the clock; cancellation ends the sleep early and is not an error here.
void sleepQuietly(std::chrono::milliseconds length) {
    try {
        sleepFor(length);
    } catch (const CancellationError&) {
        // the caller looks at its cancellation itself
    }
}

// Whether a failure only means that the loop was stopped under the step that failed: the step
// was cut short, not failed, and is not logged. Any failure counts once the loop is cancelled, as
// a request cut off by the stop may surface as something else than the cancellation itself.
bool cutShortByStop(const std::exception& error) {
    return dynamic_cast<const CancellationError*>(&error) != nullptr || isCancelled();
}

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
    lastSync_ = Clock::nowMs();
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
    recoverStaging();
    reviveOutbox();
    kickOutbox();
}

void StreamingDrive::refreshAccount() {
    try {
        const auto me = engine()->api().me();
        Guard guard(tree_->lock());
        account_ = me.account;
    } catch (const std::exception& error) {
        if (!cutShortByStop(error)) logLine(std::string("account refresh failed: ") + error.what());
    }
}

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
            for (const auto& it : idle) drive->scheduleFlush(it);
            drive->kickOutbox();
            if (pass % kRescanEveryPasses == 0) drive->cache_->rescan();
            drive.reset();  // when this was the last hold, the drive goes here, knowing it is its own pass
            passOfDrive = nullptr;
        }
    });
}

void StreamingDrive::pollRemote() {
    try {
        const auto e = engine();
        if (!e->hasRemoteChanges()) return;
        e->sync();
    } catch (const std::exception& error) {
        if (!cutShortByStop(error)) logLine(std::string("remote poll failed: ") + error.what());
        return;
    }
    lastSync_ = Clock::nowMs();
    notifyChanged();
}

bool StreamingDrive::syncIfStale(double maxAge, double wait) {
    const std::int64_t last = lastSync_;
    if (last != INT64_MIN) {
        const double elapsed = static_cast<double>(Clock::nowMs() - last) / 1000;
        if (!(elapsed > maxAge)) return false;
    }
    std::shared_ptr<Engine> e;
    try {
        e = engine();
    } catch (const std::exception&) {
        return false;
    }
    // Set first: callers arriving while this sync runs find the tree fresh.
    lastSync_ = Clock::nowMs();

    const auto waiter = Task<void>::spawnChild([length = span(wait)] { sleepQuietly(length); });
    // The sync holds the engine, not the drive, and ends the caller's wait when it is done.
    auto sync = Task<void>::spawn([e, waiter] {
        try {
            e->sync();
        } catch (const std::exception&) {
            // a failed sync still counts as the last one; the next stale test starts from it
        }
        waiter.cancel();
    });
    {
        Guard guard(tree_->lock());
        std::erase_if(staleSyncs_, [](const Task<void>& t) { return t.isFinished(); });
        staleSyncs_.push_back(sync);
    }
    waiter.wait();
    return true;
}

void StreamingDrive::shutdown(double timeout) {
    if (background_) background_->cancel();
    const auto dirty = tree_->select([](const Item& it) { return it.dirty; });
    for (const auto& it : dirty) scheduleFlush(it);
    releaseSettling();

    const auto deadline = Clock::nowMs() + span(timeout).count();
    while (Clock::nowMs() < deadline && hasUploadsInFlight()) {
        try {
            sleepFor(std::min(kShutdownPoll, std::chrono::milliseconds(deadline - Clock::nowMs())));
        } catch (const CancellationError&) {
            return;
        }
    }
    // An upload ends a little after its entry leaves the outbox: the drive waits for that end too.
    waitForUploadTasks(deadline);
}

void StreamingDrive::stopBackgroundWork() {
    std::vector<Task<void>> syncs;
    {
        Guard guard(tree_->lock());
        syncs.swap(staleSyncs_);
    }
    for (const auto& t : syncs) t.cancel();
    if (background_) background_->cancel();
    for (const auto& t : syncs) t.wait();
    if (background_ && passOfDrive != this) background_->wait();
}

}  // namespace vt

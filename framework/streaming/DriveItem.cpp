/*
 * Keeps a drive item's changeable fields behind its own lock, and counts per thread how many item
 * move locks are held. Accessors copy values in and out under the field lock, so no caller holds a
 * reference into the item; as each locks by itself, two calls in a row may see different moments.
 * MoveGuard raises the count when it locks and lowers it when it unlocks. Callbacks handed over
 * while the count is above zero queue on that thread and run once it is back at zero.
 */
#include "framework/streaming/DriveItem.h"

#include <memory>
#include <utility>

namespace vt {

// ---- Item ----

DriveItem::DriveItem(std::uint64_t id, bool isDirectory, DriveBacking backing, std::uint64_t parent, std::string name,
                     std::int64_t mtime, std::int64_t ctime)
    : id(id), isDirectory(isDirectory), parent(parent), mtime(mtime), ctime(ctime), backing_(std::move(backing)),
      name_(std::move(name)) {}

DriveBacking DriveItem::backing() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return backing_;
}
void DriveItem::setBacking(DriveBacking backing) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    backing_ = std::move(backing);
}
std::string DriveItem::name() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return name_;
}
void DriveItem::setName(std::string name) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    name_ = std::move(name);
}
std::optional<std::filesystem::path> DriveItem::staging() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return staging_;
}
void DriveItem::setStaging(std::optional<std::filesystem::path> staging) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    staging_ = std::move(staging);
}
std::optional<std::string> DriveItem::stagingKey() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return stagingKey_;
}
void DriveItem::setStagingKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    stagingKey_ = std::move(key);
}
std::optional<std::string> DriveItem::baseContentId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return baseContentId_;
}
void DriveItem::setBaseContentId(std::optional<std::string> contentId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    baseContentId_ = std::move(contentId);
}
std::optional<std::string> DriveItem::replaceNodeId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return replaceNodeId_;
}
void DriveItem::setReplaceNodeId(std::optional<std::string> nodeId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    replaceNodeId_ = std::move(nodeId);
}
std::optional<PieceReader::Source> DriveItem::snapshot() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return snapshot_;
}
void DriveItem::setSnapshot(std::optional<PieceReader::Source> snapshot) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    snapshot_ = std::move(snapshot);
}

std::optional<std::string> DriveItem::copyNodeId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return copyNodeId_;
}
void DriveItem::setCopyNodeId(std::optional<std::string> nodeId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    copyNodeId_ = std::move(nodeId);
}

// ---- Move guard ----

namespace {

// Per thread, like the list below, so a move lock held by one thread never delays another thread's
// callbacks.
thread_local int movesHeld = 0;
thread_local std::vector<std::function<void()>>* waitingCallbacks = nullptr;

void runWaitingCallbacks() {
    while (waitingCallbacks && movesHeld == 0) {
        // The list is detached before the first call: a callback that takes and lets go of a move
        // lock comes back here through unlock(), and must not find the vector being walked.
        std::unique_ptr<std::vector<std::function<void()>>> batch(waitingCallbacks);
        waitingCallbacks = nullptr;
        for (auto& callback : *batch) {
            try {
                callback();
            } catch (...) {
                // A host's callback failing is the host's; the next ones still run.
            }
        }
    }
}

}  // namespace

MoveGuard::MoveGuard(DriveItem& item) : item_(&item) {
    // Locked before counting, so a failed lock leaves the count alone. The mutex is not recursive:
    // a thread must not guard an item it already guards.
    item.moveLock.lock();
    ++movesHeld;
}

// The lock changes owner without being released, so the count stays as it is. Mutex and count both
// belong to the locking thread, so a guard must not move to another.
MoveGuard::MoveGuard(MoveGuard&& other) noexcept : item_(std::exchange(other.item_, nullptr)) {}

MoveGuard& MoveGuard::operator=(MoveGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        item_ = std::exchange(other.item_, nullptr);
    }
    return *this;
}

MoveGuard::~MoveGuard() { unlock(); }

void MoveGuard::unlock() {
    if (!item_) return;
    std::exchange(item_, nullptr)->moveLock.unlock();
    // With two guards held, the first unlock takes the count from 2 to 1 and callbacks keep
    // waiting; the second reaches 0 and runs them.
    if (--movesHeld == 0) runWaitingCallbacks();
}

void MoveGuard::runOutsideMoveLocks(std::function<void()> callback) {
    if (movesHeld == 0) {
        callback();
        return;
    }
    if (!waitingCallbacks) waitingCallbacks = new std::vector<std::function<void()>>();
    waitingCallbacks->push_back(std::move(callback));
}

}  // namespace vt

#include "framework/streaming/DriveSession.h"

#include <algorithm>

#include "framework/engine/Engine.h"
#include "framework/engine/EngineCache.h"
#include "framework/streaming/DriveWaits.h"
#include "framework/streaming/OutboxFiles.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

using drive_waits::sleepQuietly;
using drive_waits::span;

// Whether a failure only means that the loop was stopped under the step that failed: the step
// was cut short, not failed, and is not logged. Any failure counts once the loop is cancelled, as
// a request cut off by the stop may surface as something else than the cancellation itself.
bool cutShortByStop(const std::exception& error) {
    return dynamic_cast<const CancellationError*>(&error) != nullptr || isCancelled();
}

}  // namespace

DriveSession::DriveSession(std::shared_ptr<DriveMirror> mirror, const std::filesystem::path& sessionFile, Log log)
    : engineCache_(std::make_unique<EngineCache>(std::move(mirror), sessionFile)), log_(std::move(log)) {}

DriveSession::~DriveSession() = default;

std::int64_t DriveSession::nowMs() { return Clock::nowMs(); }

// Not under any lock: the piece reader asks on every read, and namespace calls must not wait
// behind it.
std::shared_ptr<Engine> DriveSession::engine() { return engineCache_->engine(); }

std::optional<std::string> DriveSession::accountId() {
    try {
        if (const int error = outbox_files::FaultSeam::next(); error != 0) throw fs::FsError(error, "the session can't be read");
        auto account = engine()->session().accountId;
        if (account.empty()) return std::nullopt;
        std::lock_guard<std::mutex> guard(lock_);
        accountId_ = account;
        return account;
    } catch (const std::exception&) {
        // Signed out, locked, or the session file unreadable for now: none tells of another
        // account, and a record without one would later go into whichever is signed in.
        std::lock_guard<std::mutex> guard(lock_);
        return accountId_;
    }
}

std::optional<Account> DriveSession::account() const {
    std::lock_guard<std::mutex> guard(lock_);
    return account_;
}

void DriveSession::setAccount(std::optional<Account> account) {
    std::lock_guard<std::mutex> guard(lock_);
    account_ = std::move(account);
}

void DriveSession::refreshAccount() {
    accountId();
    try {
        const auto me = engine()->api().me();
        setAccount(me.account);
    } catch (const std::exception& error) {
        if (!cutShortByStop(error)) log_(std::string("account refresh failed: ") + error.what());
    }
}

bool DriveSession::pollRemote() {
    try {
        const auto e = engine();
        if (!e->hasRemoteChanges()) return false;
        e->sync();
    } catch (const std::exception& error) {
        if (!cutShortByStop(error)) log_(std::string("remote poll failed: ") + error.what());
        return false;
    }
    markSynced();
    return true;
}

bool DriveSession::syncIfStale(double maxAge, double wait) {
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
    markSynced();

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
        std::lock_guard<std::mutex> guard(lock_);
        std::erase_if(staleSyncs_, [](const Task<void>& t) { return t.isFinished(); });
        staleSyncs_.push_back(sync);
    }
    waiter.wait();
    return true;
}

std::vector<Task<void>> DriveSession::cancelSyncs() {
    std::vector<Task<void>> syncs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        syncs.swap(staleSyncs_);
    }
    for (const auto& t : syncs) t.cancel();
    return syncs;
}

}  // namespace vt

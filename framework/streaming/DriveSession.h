#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "platform/tasks/Task.h"

namespace vt {

class DriveMirror;
class Engine;
class EngineCache;

// The drive's side of the signed-in session: the engine of the session file in the data folder,
// the account as the service last reported it, when the mirror last synced, and the syncs
// syncIfStale() started that may outlive their caller's wait.
//
// Its lock guards the account and those syncs only. It is a leaf: nothing else is locked while it
// is held, and it is never held across the service or the engine.
class DriveSession {
public:
    using Log = std::function<void(const std::string&)>;

    DriveSession(std::shared_ptr<DriveMirror> mirror, const std::filesystem::path& sessionFile, Log log);
    ~DriveSession();
    DriveSession(const DriveSession&) = delete;
    DriveSession& operator=(const DriveSession&) = delete;

    // The engine of the session, rebuilt when the token or master key changes. Throws
    // EngineError::signedOut without a session, EngineError::locked without a master key, and the
    // engine's own error when it can't be built.
    std::shared_ptr<Engine> engine();
    // The account id of the signed-in session, when there is one; never fails. When the session
    // can't be read, the account it last held stands: records written meanwhile still name it,
    // so that they never go into another account.
    std::optional<std::string> accountId();

    // The account as the service last reported it.
    std::optional<Account> account() const;
    void setAccount(std::optional<Account> account);
    // Stores the signed-in account as the service reports it; never fails.
    void refreshAccount();

    // Records that the mirror synced now.
    void markSynced() { lastSync_ = nowMs(); }
    // Syncs when the service reports a change after the mirror's cursor; never fails. Returns
    // whether it synced.
    bool pollRemote();
    // When the last sync is older than maxAge seconds, starts one and waits for it at most `wait`
    // seconds; the sync runs on after that. Returns whether it started one.
    bool syncIfStale(double maxAge, double wait);
    // Cancels the syncs syncIfStale() started and hands them over for the caller to wait for.
    std::vector<Task<void>> cancelSyncs();

private:
    static std::int64_t nowMs();

    const std::unique_ptr<EngineCache> engineCache_;
    const Log log_;

    mutable std::mutex lock_;
    std::optional<Account> account_;
    std::optional<std::string> accountId_;  // the last one read
    std::vector<Task<void>> staleSyncs_;
    // When the last sync started or completed, ms since 1970; the distant past until then.
    std::atomic<std::int64_t> lastSync_{INT64_MIN};
};

}  // namespace vt

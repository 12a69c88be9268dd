#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/api/APIClient.h"
#include "framework/api/records/WireRecordTypes.h"
#include "framework/crypto/KeyRing.h"
#include "framework/engine/AsyncLock.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/EngineError.h"
#include "framework/engine/RateLimiter.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/LocalNode.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SQLiteDB.h"
#include "platform/crypto/SymmetricKey.h"

namespace vt {

// Plaintext bytes the service holds or has been sent so far, and the file's size.
struct UploadProgress {
    std::int64_t sent = 0;
    std::int64_t total = 0;
};

// A change the service carried out and answered that the mirror could not record (a full disk,
// say): the change stands, and the mirror learns it with a later sync. `seq` is the service's
// change number of the answer: a row of the node at that number or later has learnt it.
class UnrecordedChange : public SQLiteDB::DBError {
public:
    UnrecordedChange(std::string description, std::int64_t seq) : DBError(std::move(description)), seq_(seq) {}
    std::int64_t seq() const noexcept { return seq_; }

private:
    std::int64_t seq_;
};

// How Engine::upload puts a file into the drive; the defaults add a new file under its name.
// Every field has an initialiser, so callers name only what they set: {.autoRename = true}.
struct UploadOptions {
    // The node this upload becomes a new version of.
    std::optional<std::string> replacing = std::nullopt;
    bool replaceByName = false;
    bool autoRename = false;
    // The time to record, milliseconds since 1970: the file's own when absent.
    std::optional<std::int64_t> mtime = std::nullopt;
    // The transfer row to write: derived from the file version when absent.
    std::optional<std::string> transferId = std::nullopt;
    // Polled between parts.
    std::function<bool()> isCancelled = nullptr;
    std::function<void(const UploadProgress&)> progress = nullptr;
    // False for a file of the caller's own folders: a symbolic link at fileURL is refused, never
    // followed, and so is anything but a regular file (a FIFO is never waited on).
    bool followLinks = true;
    // Called once every part is sent, just before the session is completed, with the content id
    // the node will have. It may record that id, or check the target once more and throw to
    // leave the session uncompleted (the session is then thrown away and the error passed on).
    std::function<void(const std::string& contentId)> beforeComplete = nullptr;
};

// The tuning of one engine, read once where each is used. Every field has an initialiser, so
// callers name only what they set: {.uploadLanes = 1}.
struct EngineOptions {
    int uploadLanes = 8;
    std::int64_t uploadMemoryBudget = 100663296;  // 96 MiB
    int downloadLanes = 6;
    // Pages of the change feed are this large, and one sync asks for at most this many.
    std::int64_t syncPageSize = 1000;
    std::int64_t syncMaxRequests = 10000;
    // How often a paused upload looks at the settings again.
    std::chrono::milliseconds uploadPauseCheck{2000};
    // Parts put straight to storage: the wait before the first retry (each later one doubles it)
    // and the time limit of one put.
    double directPutFirstWaitSeconds = 0.5;
    int directPutTimeoutSeconds = 30;
};

// The one object through which front ends do remote work on the drive: it binds the signed-in
// session, the key ring made from its master key, the service client, the local mirror, the
// upload rate limiter and the direct-storage transport. Front ends build one per session and
// keep it (as a shared pointer); any number of threads may use it at once.
//
// Every operation blocks its calling thread and honours the current task's cancellation.
class Engine final {
public:
    using Options = EngineOptions;

    // Builds the engine of a session. Without a client, one is made from the session's server
    // URL and token. Fails with EngineError::locked when the session holds no usable master key,
    // with EngineError::signedOut when its server URL does not parse, and with the mirror's
    // error when the mirror of another account cannot be emptied.
    Engine(StoredSession session, std::shared_ptr<DriveMirror> mirror, std::shared_ptr<APIClient> api = nullptr,
           Options options = {});
    // The engine of the session stored in the shared data folder, on the given mirror or on
    // "drive.sqlite" there. Fails with EngineError::signedOut without a readable session.
    static std::shared_ptr<Engine> current(std::shared_ptr<DriveMirror> mirror = nullptr);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    APIClient& api() const { return *api_; }
    const std::shared_ptr<APIClient>& sharedApi() const { return api_; }
    DriveMirror& mirror() const { return *mirror_; }
    const std::shared_ptr<DriveMirror>& sharedMirror() const { return mirror_; }
    const StoredSession& session() const { return session_; }
    const KeyRing& keys() const { return keys_; }
    RateLimiter& limiter() const { return *limiter_; }
    std::shared_ptr<DirectTransport> direct() const;
    void setDirect(std::shared_ptr<DirectTransport> direct);
    // The engine's tuning. A change applies to operations that start after it.
    Options options() const;
    void setOptions(const Options& options);

    // ---- Sync ----

    // Pulls the change feed into the mirror from the stored cursor; returns the nodes applied.
    // Syncs of one engine run one after another in arrival order, each in full.
    std::int64_t sync();
    // Whether the feed holds at least one node after the stored cursor. Applies nothing.
    bool hasRemoteChanges();
    // Writes one node the service answered with into the mirror and posts the tree signal.
    LocalNode applyOne(const RemoteNode& node);
    // applyOne() of the answer to a change the service has carried out: a failed write throws
    // UnrecordedChange.
    LocalNode applyAnswer(const RemoteNode& node);
    // Whether a sync runs, and how many wait behind it (diagnostics).
    bool isSyncing() const { return syncLock_->isLocked(); }
    std::size_t syncsWaiting() const { return syncLock_->waitingCount(); }

    // ---- Node operations ----

    // Times are milliseconds since 1970.
    LocalNode createFolder(const std::string& parentId, const std::string& name,
                           const std::optional<std::string>& id, std::int64_t mtimeMs);
    // Creates the folder under the first free name of `numbered`, up to 50 attempts.
    LocalNode createFolderAvoidingConflicts(const std::string& parentId, const std::string& name);
    // rename and move write the mirror only once the service has answered: UnrecordedChange when
    // that write fails.
    LocalNode rename(const std::string& id, const std::string& newName);
    LocalNode move(const std::string& id, const std::string& destinationId,
                   const std::optional<std::string>& newName, bool replace);
    LocalNode setModified(const std::string& id, std::int64_t mtimeMs);

    // The one unique-name rule: attempt n < 2 keeps the name; otherwise the stem, a space and n
    // go before the extension ("Report 2.pdf"), or a space and n after a name without one.
    static std::string numbered(const std::string& name, std::int64_t attempt);
    // The name of a copy: the suffix in parentheses before the extension ("Report (recovered).pdf"),
    // or after a name without one ("Notes (recovered)").
    static std::string suffixed(const std::string& name, const std::string& suffix);
    static constexpr int maxNameAttempts = 50;

    // ---- Trash ----

    // Each ends with a full sync; trash and restore return the node as the mirror then holds it.
    // trash writes the drive's database only once the service has answered: a SQLiteDB::DBError
    // from it means the service holds the removal and the mirror has not learnt it yet (an
    // UnrecordedChange when the answer itself could not be recorded).
    LocalNode trash(const std::string& id);
    LocalNode restore(const std::string& id, const std::optional<std::string>& targetId,
                      const std::optional<std::string>& name);
    LocalNode restoreAvoidingConflicts(const std::string& id, const std::optional<std::string>& targetId);
    void purge(const std::string& id);
    void emptyTrash();

    // ---- Paths ----

    // The node at a slash-separated path below the root, matched by name in any letter case
    // and composition; reads only the mirror.
    std::optional<LocalNode> nodeAtPath(const std::string& path);
    // The folder at the path, creating the folders that are missing.
    LocalNode ensureFolder(const std::string& path);

    // ---- Share links ----

    // A link to one file: the service's link with the file's key and name in its fragment.
    // Without an expiry, a current link of this device that still carries the file's key is
    // handed out again without asking the service.
    DriveShareLink createShareLink(const std::string& nodeId,
                                   const std::optional<std::chrono::system_clock::time_point>& expiresAt);
    // Turns the link off on the service (one it no longer knows counts as done) and forgets it.
    void revokeShare(const std::string& shareId);

    // ---- File requests ----

    // An upload link for the folder, titled with the folder's name unless a title is given.
    FileRequest createRequestLink(const std::string& folderId, const std::optional<std::string>& title);
    // The account's key-agreement private key, opened with this device's keys.
    VTCrypto::P256PrivateKey accountPrivateKey();
    // Adopts every waiting upload into the drive under the owner's keys; returns the final
    // names in the order adopted. Uploads that cannot be opened are discarded.
    std::vector<std::string> adoptRequestItems();

    // ---- Content reads and downloads ----

    // The bytes lower...upper (inclusive) of a stored content exactly as the service or storage
    // answers them (the caller checks the length): straight from storage when direct reads are
    // allowed and give a usable answer, otherwise through the service. Never retries. A partial
    // answer from the service whose Content-Range names another range fails as a transient
    // APIError (status 0, code wrongRangeCode); from storage it is read through the service instead.
    static constexpr const char* wrongRangeCode = "wrong_range";
    std::string readContent(const std::string& contentId, VTCrypto::ByteRange range);
    // The encrypted pieces first...last of a stored content of `size` plaintext bytes, one string
    // per piece, read as one range under the retry rule (4 attempts). An answer of another
    // length fails with EngineError::integrity and is not retried.
    std::vector<std::string> fetchEncryptedPieces(const std::string& contentId, std::int64_t size, std::int64_t first,
                                                  std::int64_t last);
    // The file key sealed in `wrappedKey` (base64url), opened with the key ring: the one rule for
    // every reader of a file. EngineError::integrity when there is no key or it is not base64url;
    // VTCrypto::CryptoError when it does not open.
    VTCrypto::SymmetricKey fileKey(const std::optional<std::string>& wrappedKey) const;
    // The node's file key, as above.
    VTCrypto::SymmetricKey fileKey(const LocalNode& node) const { return fileKey(node.wrappedKey); }
    // Writes the file's plaintext into destination (replaced), in batches of pieces over
    // downloadLanes parallel reads. isCancelled and progress are called from the calling thread.
    // Files of 8 MiB or more keep a transfer row. On failure nothing is left at destination.
    void download(const LocalNode& node, const std::filesystem::path& destination,
                  const std::optional<std::string>& transferId = std::nullopt,
                  const std::function<bool()>& isCancelled = nullptr,
                  const std::function<void(std::int64_t done, std::int64_t total)>& progress = nullptr);
    // Makes the pieces covering offset..offset+length, aligned outward, available in `into`
    // (created when missing, its other bytes kept); returns the (start, length) made available.
    std::pair<std::int64_t, std::int64_t> downloadRange(const LocalNode& node, std::int64_t offset, std::int64_t length,
                                                        std::int64_t alignment, const std::filesystem::path& into);

    // ---- Uploads ----

    using UploadProgress = vt::UploadProgress;
    using UploadOptions = vt::UploadOptions;

    // Puts the file's current contents into the drive, encrypted and resumable: a new file, or a
    // new version of `options.replacing`. Returns the file's node as the mirror holds it afterwards.
    LocalNode upload(const std::filesystem::path& fileURL, const std::string& parentId, const std::string& name,
                     UploadOptions options = {});
    // Uploads under the first free numbered name, up to 50 uploads; the options are upload's
    // (autoRename always on, no replacing).
    LocalNode uploadAvoidingConflicts(const std::filesystem::path& fileURL, const std::string& parentId,
                                      const std::string& name, UploadOptions options = {});

private:
    std::int64_t syncLocked();

    // Declared in the order construction fills them: the lock and transport, then the key
    // ring (so a locked session fails before anything else is looked at), then the rest.
    std::shared_ptr<AsyncLock> syncLock_;
    mutable std::mutex directMutex_;
    std::shared_ptr<DirectTransport> direct_;
    mutable std::mutex optionsMutex_;
    Options options_;
    KeyRing keys_;
    StoredSession session_;
    std::shared_ptr<DriveMirror> mirror_;
    std::shared_ptr<APIClient> api_;
    std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace vt

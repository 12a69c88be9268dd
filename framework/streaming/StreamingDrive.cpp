#include "framework/streaming/StreamingDrive.h"

#include "framework/engine/Engine.h"
#include "framework/engine/EngineCache.h"
#include "framework/engine/EngineError.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveSession.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/DriveUsage.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingPaths.h"
#include "framework/streaming/StreamingSettings.h"
#include "platform/tasks/Clock.h"

namespace vt {


// ---- Construction ----

StreamingDrive::StreamingDrive(Passkey, std::filesystem::path dataDir, std::shared_ptr<DriveMirror> mirror)
    : dataDir_(std::move(dataDir)),
      mirror_(std::move(mirror)),
      session_(std::make_unique<DriveSession>(mirror_, dataDir_ / "session.json",
                                              [this](const std::string& line) { logLine(line); })) {}

StreamingDrive::~StreamingDrive() { stopBackgroundWork(); }

namespace {

// Read connections for the namespace: enough for a host's worker threads to read side by side.
constexpr std::size_t kMirrorReaders = 8;

}  // namespace

std::shared_ptr<StreamingDrive> StreamingDrive::create(const std::filesystem::path& dataDir, std::shared_ptr<DriveMirror> mirror,
                                                       std::optional<std::int64_t> cacheLimitBytes, Options options) {
    if (!mirror) mirror = std::make_shared<DriveMirror>(dataDir / "drive.sqlite");
    auto drive = std::make_shared<StreamingDrive>(Passkey{}, dataDir, std::move(mirror));
    drive->mirror_->ensureNameIndex();
    // The host logs nothing of the errors it answers with: a failed read of the mirror, which it
    // sees only as EIO, is logged here. The readers live and die with the drive.
    const StreamingDrive* self = drive.get();
    drive->readers_ = std::make_unique<MirrorReaders>(drive->mirror_, kMirrorReaders,
                                                      [self](const std::string& line) { self->logLine(line); });
    drive->tree_ = std::make_unique<DriveTree>(*drive->readers_);
    drive->usage_ = std::make_unique<DriveUsage>(*drive->readers_, *drive->session_, *drive->tree_);

    // Folder failures are ignored here: a later file operation in a missing folder fails then.
    drive->stagingDir_ = StreamingPaths::staging(dataDir);
    drive->outboxDir_ = StreamingPaths::outbox(dataDir);
    drive->localDir_ = StreamingPaths::local(dataDir);

    const std::int64_t limit = cacheLimitBytes ? *cacheLimitBytes : StreamingSettingsStore::load().cacheLimitBytes();
    drive->cache_ = std::make_shared<ChunkCache>(StreamingPaths::cache(dataDir), limit);
    // The reader's fetches may outlive the drive; they must not keep it alive, and after it is
    // gone they find no session.
    std::weak_ptr<StreamingDrive> weak = drive;
    drive->reader_ = std::make_shared<PieceReader>(drive->cache_, [weak]() -> std::shared_ptr<Engine> {
        const auto strong = weak.lock();
        if (!strong) throw EngineError::signedOut();
        return strong->engine();
    });

    // The parts, each handed what it uses: the tree and the session, the staging copies on them,
    // the outbox on those.
    drive->staging_ = std::make_unique<DriveStaging>(*drive->tree_, *drive->session_, *drive->readers_, *drive->reader_,
                                                     drive->stagingDir_);
    DriveOutbox::Hooks hooks;
    hooks.owner = std::weak_ptr<void>(drive);
    hooks.log = [self](const std::string& line) { self->logLine(line); };
    hooks.changed = [self] { self->notifyChanged(); };
    drive->outbox_ = std::make_unique<DriveOutbox>(*drive->tree_, *drive->session_, *drive->readers_, *drive->staging_,
                                                   *drive->mirror_, drive->outboxDir_, dataDir, options, std::move(hooks));
    drive->cache_->setPinnedContentIds([mirror = drive->mirror_] { return pinnedContentIds(*mirror); });

    return drive;
}

// ---- Host callbacks ----

void StreamingDrive::setOnChange(std::function<void()> onChange) {
    std::lock_guard<std::mutex> guard(callbacksLock_);
    onChange_ = std::move(onChange);
}

void StreamingDrive::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> guard(callbacksLock_);
    log_ = std::move(log);
}

void StreamingDrive::notifyChanged() const {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(callbacksLock_);
        callback = onChange_;
    }
    if (callback) MoveGuard::runOutsideMoveLocks(std::move(callback));
}

void StreamingDrive::logLine(const std::string& line) const {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> guard(callbacksLock_);
        callback = log_;
    }
    if (callback) MoveGuard::runOutsideMoveLocks([callback = std::move(callback), line] { callback(line); });
}

// ---- Engine ----

std::shared_ptr<Engine> StreamingDrive::engine() { return session_->engine(); }

std::unordered_set<std::string> StreamingDrive::pinnedContentIds(DriveMirror& mirror) {
    std::unordered_set<std::string> out;
    // Pins that can't be read fail the eviction round, which then evicts nothing.
    for (const auto& id : mirror.readPinnedIds()) {
        const auto node = mirror.node(id);
        if (!node || node->deletedAt || node->purged) continue;
        if (node->isFolder) {
            for (const auto& d : mirror.descendants(node->id)) {
                if (!d.isFolder && d.contentId) out.insert(*d.contentId);
            }
        } else if (node->contentId) {
            out.insert(*node->contentId);
        }
    }
    return out;
}

std::optional<std::string> StreamingDrive::nodeId(std::uint64_t id) { return tree_->nodeId(id); }

}  // namespace vt

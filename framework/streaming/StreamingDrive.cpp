#include "framework/streaming/StreamingDrive.h"

#include <array>

#include "framework/engine/Engine.h"
#include "framework/engine/EngineCache.h"
#include "framework/engine/EngineError.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/ExcludedNames.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/MirrorReaders.h"
#include "framework/streaming/StreamingPaths.h"
#include "framework/streaming/StreamingSettings.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "platform/unicode/Unicode.h"

namespace vt {


// ---- Item ----

StreamingDrive::Item::Item(std::uint64_t id, bool isDirectory, Backing backing, std::uint64_t parent, std::string name,
                           std::int64_t mtime, std::int64_t ctime)
    : id(id), isDirectory(isDirectory), parent(parent), mtime(mtime), ctime(ctime), backing_(std::move(backing)),
      name_(std::move(name)) {}

StreamingDrive::Backing StreamingDrive::Item::backing() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return backing_;
}
void StreamingDrive::Item::setBacking(Backing backing) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    backing_ = std::move(backing);
}
std::string StreamingDrive::Item::name() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return name_;
}
void StreamingDrive::Item::setName(std::string name) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    name_ = std::move(name);
}
std::optional<std::filesystem::path> StreamingDrive::Item::staging() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return staging_;
}
void StreamingDrive::Item::setStaging(std::optional<std::filesystem::path> staging) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    staging_ = std::move(staging);
}
std::optional<std::string> StreamingDrive::Item::stagingKey() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return stagingKey_;
}
void StreamingDrive::Item::setStagingKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    stagingKey_ = std::move(key);
}
std::optional<std::string> StreamingDrive::Item::baseContentId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return baseContentId_;
}
void StreamingDrive::Item::setBaseContentId(std::optional<std::string> contentId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    baseContentId_ = std::move(contentId);
}
std::optional<std::string> StreamingDrive::Item::replaceNodeId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return replaceNodeId_;
}
void StreamingDrive::Item::setReplaceNodeId(std::optional<std::string> nodeId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    replaceNodeId_ = std::move(nodeId);
}
std::optional<PieceReader::Source> StreamingDrive::Item::snapshot() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return snapshot_;
}
void StreamingDrive::Item::setSnapshot(std::optional<PieceReader::Source> snapshot) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    snapshot_ = std::move(snapshot);
}

std::optional<std::string> StreamingDrive::Item::copyNodeId() const {
    std::lock_guard<std::mutex> guard(fieldLock_);
    return copyNodeId_;
}
void StreamingDrive::Item::setCopyNodeId(std::optional<std::string> nodeId) {
    std::lock_guard<std::mutex> guard(fieldLock_);
    copyNodeId_ = std::move(nodeId);
}

// ---- Fixed names and ids ----

// The name tables are never destroyed: the volume host's threads and the drive's background loop
// may still look names up while the process exits.
const std::set<std::string>& StreamingDrive::localOnlyNames() {
    static const auto* names = new std::set<std::string>{
        ".DS_Store",        ".localized",          ".fseventsd", ".Spotlight-V100", ".TemporaryItems", ".DocumentRevisions-V100",
        ".apdisk",          ".VolumeIcon.icns",    ".metadata_never_index", ".com.apple.timemachine.donotpresent", "Icon\r",
    };
    return *names;
}

const std::set<std::string>& StreamingDrive::refusedNames() {
    static const auto* names = new std::set<std::string>{".Trashes", ".Trash"};
    return *names;
}

bool StreamingDrive::isLocalOnly(std::string_view name) {
    return isExcludedFromSync(name) || localOnlyNames().contains(std::string(name));
}

std::uint64_t StreamingDrive::fileID(std::string_view nodeId) {
    if (nodeId == "root") return rootID;
    const auto digest = crypto::sha256(bytesOf(nodeId));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    return hashedID(v);
}

std::uint64_t StreamingDrive::hashedID(std::uint64_t digestPrefix) {
    std::uint64_t v = digestPrefix & 0x7FFF'FFFF'FFFF'FFFFull;
    if (v < 16) v |= 0x10;
    return v;
}

bool StreamingDrive::isValidComponent(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    return unicode::isValidUtf8(name);
}

std::string StreamingDrive::folded(std::string_view name) { return unicode::comparisonForm(name); }

std::uint64_t StreamingDrive::randomID() {
    // Uniform below 2^63 - 16 by rejection, then moved above 15 and given the top bit, so it can
    // never meet a hashed id. An id some item already holds is drawn again.
    constexpr std::uint64_t span = 0x7FFF'FFFF'FFFF'FFF0ull;
    for (;;) {
        std::array<std::uint8_t, 8> raw{};
        crypto::fillRandom(raw);
        std::uint64_t v = 0;
        for (auto b : raw) v = (v << 8) | b;
        v &= 0x7FFF'FFFF'FFFF'FFFFull;  // 63 random bits; values at or above the span are redrawn
        if (v >= span) continue;
        const std::uint64_t id = (v + 16) | 0x8000'0000'0000'0000ull;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!items_.contains(id)) return id;
    }
}

// ---- Construction ----

StreamingDrive::StreamingDrive(Passkey, std::filesystem::path dataDir, std::shared_ptr<DriveMirror> mirror)
    : dataDir_(std::move(dataDir)),
      mirror_(std::move(mirror)),
      engineCache_(std::make_unique<EngineCache>(mirror_, dataDir_ / "session.json")) {}

StreamingDrive::~StreamingDrive() { stopBackgroundWork(); }

namespace {

// Read connections for the namespace: enough for a host's worker threads to read side by side.
constexpr std::size_t kMirrorReaders = 8;

}  // namespace

std::shared_ptr<StreamingDrive> StreamingDrive::create(const std::filesystem::path& dataDir, std::shared_ptr<DriveMirror> mirror,
                                                       std::optional<std::int64_t> cacheLimitBytes, Options options) {
    if (!mirror) mirror = std::make_shared<DriveMirror>(dataDir / "drive.sqlite");
    auto drive = std::make_shared<StreamingDrive>(Passkey{}, dataDir, std::move(mirror));
    drive->uploadLanes_ = options.uploadLanes;
    drive->newFileSettleMs_ = options.newFileSettleMs;
    drive->mirror_->ensureNameIndex();
    // The host logs nothing of the errors it answers with: a failed read of the mirror, which it
    // sees only as EIO, is logged here. The readers live and die with the drive.
    const StreamingDrive* self = drive.get();
    drive->readers_ = std::make_unique<MirrorReaders>(drive->mirror_, kMirrorReaders,
                                                      [self](const std::string& line) { self->logLine(line); });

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
    drive->cache_->setPinnedContentIds([mirror = drive->mirror_] { return pinnedContentIds(*mirror); });

    const auto now = Clock::nowMs();
    auto root = std::make_shared<Item>(rootID, true, Backing::remote("root"), parentOfRootID, "Vantrel", now, now);
    drive->items_.emplace(rootID, std::move(root));
    drive->byNode_.emplace("root", rootID);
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
    if (callback) callback();
}

void StreamingDrive::logLine(const std::string& line) const {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> guard(callbacksLock_);
        callback = log_;
    }
    if (callback) callback(line);
}

// ---- Engine ----

// Not under the drive lock: the piece reader asks on every read, and namespace calls must not
// wait behind it.
std::shared_ptr<Engine> StreamingDrive::engine() { return engineCache_->engine(); }

std::unordered_set<std::string> StreamingDrive::pinnedContentIds(DriveMirror& mirror) {
    std::unordered_set<std::string> out;
    for (const auto& id : mirror.pinnedIds()) {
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

std::optional<std::string> StreamingDrive::nodeId(std::uint64_t id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    auto backing = it->second->backing();
    if (!backing.isRemote()) return std::nullopt;
    return std::move(backing.nodeId);
}

}  // namespace vt

#include "framework/engine/EngineCache.h"

#include <sys/stat.h>

#include "framework/engine/Engine.h"
#include "framework/engine/EngineError.h"
#include "framework/store/JSONFile.h"

namespace vt {

EngineCache::EngineCache(std::shared_ptr<DriveMirror> mirror, std::filesystem::path sessionFile)
    : mirror_(std::move(mirror)), sessionFile_(std::move(sessionFile)) {}

EngineCache::~EngineCache() = default;

std::optional<EngineCache::FileIdentity> EngineCache::identityOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::shared_ptr<Engine> EngineCache::engine() {
    // Looked at before the mutex, so that callers of an unchanged session only compare under it;
    // anything else is looked at again under it, so that changes are taken in one order.
    auto identity = identityOf(sessionFile_);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!identity || identity != identity_) {
        identity = identityOf(sessionFile_);
        if (!identity) {
            identity_.reset();
            session_.reset();
        } else if (identity != identity_) {
            // The identity is taken before the read: a change that lands in between is read next
            // time. The reader refuses links, anything but a regular file and oversized files.
            session_ = JSONFile::read<StoredSession>(sessionFile_);
            identity_ = identity;
        }
    }
    if (!session_) {
        engine_.reset();
        engineKey_.reset();
        throw EngineError::signedOut();
    }
    if (!session_->masterKey) throw EngineError::locked();
    // Compared as a pair: joined text could let two different sessions look alike.
    const std::string& token = session_->token;
    const std::string& masterKey = *session_->masterKey;
    if (engine_ && engineKey_ && engineKey_->first == token && engineKey_->second == masterKey) return engine_;
    // Built under the mutex: callers that arrive meanwhile wait for this engine rather than
    // building their own.
    auto built = std::make_shared<Engine>(*session_, mirror_);
    engine_ = built;
    engineKey_.emplace(token, masterKey);
    return built;
}

}  // namespace vt

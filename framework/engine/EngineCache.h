#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/store/StoredSession.h"

namespace vt {

class DriveMirror;
class Engine;

// The engine of the session a session file holds, kept while the session stays the same. The
// front ends ask for it before every piece of remote work (the streaming drive before every read
// it serves), so an unchanged file costs one lstat: it is decoded again only when its identity
// changed, and the engine is built again only when the session's token or master key changed.
// Thread-safe; its mutex is its own and is held by nothing else.
class EngineCache final {
public:
    EngineCache(std::shared_ptr<DriveMirror> mirror, std::filesystem::path sessionFile);
    ~EngineCache();
    EngineCache(const EngineCache&) = delete;
    EngineCache& operator=(const EngineCache&) = delete;

    // The engine of the session in the file. EngineError::signedOut when the file is missing or
    // does not decode (the cached engine is dropped: a returning session gets a fresh one),
    // EngineError::locked when it holds no master key, and the engine's own error when it can't
    // be built (the cached engine stays for the session it was built for).
    std::shared_ptr<Engine> engine();

    const std::filesystem::path& sessionFile() const { return sessionFile_; }

private:
    // Which version of the file was read last: device, inode, size and both change times. A
    // rewrite of the file (always a new file renamed into place) changes it.
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    // None when nothing stands at the path (or it can't be looked at).
    static std::optional<FileIdentity> identityOf(const std::filesystem::path& file);

    const std::shared_ptr<DriveMirror> mirror_;
    const std::filesystem::path sessionFile_;

    std::mutex mutex_;
    std::optional<FileIdentity> identity_;
    std::optional<StoredSession> session_;  // as decoded from the file of identity_
    std::shared_ptr<Engine> engine_;
    // The token and master key the engine was built for, kept apart so that no two different
    // sessions can share a key.
    std::optional<std::pair<std::string, std::string>> engineKey_;
};

}  // namespace vt

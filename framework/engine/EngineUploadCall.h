#pragma once

// The working state of one upload call, shared by its stages: planning, the part sender and the
// completion. Internal to the engine's upload files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "framework/engine/DirectUpload.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "platform/crypto/SymmetricKey.h"

namespace vt::upload_detail {

inline constexpr std::int64_t pieceSize = 1048576;
inline constexpr std::int64_t encPieceSize = 1048592;

// The text of the integrity failure when the file no longer matches the planned geometry.
inline constexpr const char* fileChangedText = "The file changed while it was uploading. Vantrel will try again.";
inline constexpr const char* notIntactText = "The upload didn't arrive intact. Vantrel will send it again.";

// The memory of one part body: a mapping of its own rather than heap memory, whose freed blocks
// of this size would stay resident in the allocator's per-thread arenas, outside what the upload
// memory budget counts. A buffer that goes is kept for later parts, within the budget, and
// otherwise returned to the system. Growing it does not keep the contents.
class PartBuffer {
public:
    PartBuffer() = default;
    ~PartBuffer();
    PartBuffer(PartBuffer&& other) noexcept;
    PartBuffer& operator=(PartBuffer&& other) noexcept;
    PartBuffer(const PartBuffer&) = delete;
    PartBuffer& operator=(const PartBuffer&) = delete;

    void resize(std::size_t length);
    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    void release() noexcept;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct UploadCall {
    UploadCall(Engine& engine, crypto::SymmetricKey fileKey) : engine(engine), fileKey(std::move(fileKey)) {}

    Engine& engine;

    // Arguments.
    std::filesystem::path fileURL;
    bool followLinks = true;
    std::string parentId;
    std::string name;
    std::optional<std::string> replacing;
    bool replaceByName = false;
    bool autoRename = false;
    std::function<bool()> isCancelled;
    std::function<void(const Engine::UploadProgress&)> progress;
    std::function<void(const std::string&)> beforeComplete;

    // Working state.
    std::int64_t size = 0;
    std::int64_t mtimeMs = 0;
    std::string localKey;
    std::string keyPrefix;
    std::string transferId;
    std::int64_t createdAt = 0;
    crypto::SymmetricKey fileKey;
    UploadSession session;
    std::int64_t sent = 0;
    std::int64_t pieceCount = 0;
    std::int64_t piecesPerPart = 1;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    int lanes = 1;
    // Part buffers the memory budget allows, at least `lanes`: those beyond the lanes hold the
    // next parts, read and encrypted while the lanes send.
    int partBuffers = 1;
    std::vector<std::int64_t> missing;
    std::shared_ptr<DirectUpload> direct;

    // Writes the transfer row with the call's identity fields.
    void writeRow(TransferRecord::State state, std::int64_t done, std::optional<std::string> error = std::nullopt);
    // Deletes the pending-upload row and aborts the session; never fails.
    void discard();
    // Sends the given parts in lanes (the part sender).
    void sendParts(const std::vector<std::int64_t>& parts, const std::shared_ptr<DirectUpload>& via);
    // Reads and encrypts part n into body; gives its plaintext byte count.
    std::int64_t readPart(std::int64_t n, PartBuffer& body) const;
    // Sends the encrypted body of part n, straight to storage through `direct` when it can,
    // otherwise through the service.
    void sendPart(std::int64_t n, const PartBuffer& body, const std::shared_ptr<DirectUpload>& direct) const;
    // Completes the session (the second half of the upload).
    LocalNode complete();
};

// The local key of one file version at one target, and its target prefix.
struct LocalKey {
    std::string key;
    std::string prefix;
};
LocalKey makeLocalKey(const std::optional<std::string>& replacing, const std::string& parentId,
                      const std::string& name, std::int64_t size, std::int64_t mtimeMs);
// "up-" and 24 lower-case hexadecimal digits of the key's SHA-256 digest.
std::string transferIdFor(const std::string& localKey);
// Whether a pending row was made for exactly this target (not merely a key with the same prefix).
bool isSameTarget(const DriveMirror::PendingUpload& row, const std::optional<std::string>& replacing,
                  const std::string& parentId, const std::string& name);

}  // namespace vt::upload_detail

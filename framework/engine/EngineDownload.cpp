#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/engine/EngineContentRead.h"
#include "framework/engine/EngineError.h"
#include "framework/engine/UUID.h"
#include "framework/store/DriveMirror.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskGroup.h"

namespace vt {

namespace {

constexpr std::int64_t piecesPerBatch = 8;
constexpr std::int64_t largeFileSize = 8'388'608;  // files from 8 MiB on keep a transfer row
// A failure of the destination file; the text names the operation, never the path. It keeps the
// system's code, so that a full disk reaches a front end as such and not as some failure.
[[noreturn]] void throwFileError(const char* what, int error) {
    throw fs::FsError(error, std::string("Couldn't ") + what + " the downloaded file: " + std::strerror(error) + ".");
}

// Removes what crashed runs left in a folder, the first time this process writes into it (a
// folder of many files is not read again for every download).
void sweepOnce(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static auto* swept = new std::set<std::string>();  // kept to the end, past static destruction
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept->insert(folder.lexically_normal().string()).second) return;
    }
    fs::removeAbandonedTemporaries(folder);
}

// A file's decrypted contents are written into a private temporary sibling of the destination,
// at offsets, from the pipeline's own loop only, and moved into place only once every byte is
// there: a crash or a full disk never leaves a partial file at the destination. What a crash
// leaves beside it is removed by the next write to the same destination.
class StagedFile {
public:
    explicit StagedFile(const std::filesystem::path& destination) : destination_(destination) {
        sweepOnce(destination.has_parent_path() ? destination.parent_path() : std::filesystem::path("."));
        try {
            fd_ = fs::createTemporarySibling(destination, 0600, temp_);
        } catch (const fs::FsError& error) {
            throwFileError("create", error.code());
        }
    }
    ~StagedFile() { discard(); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Starts from a copy of the existing destination (cloned where the file system can), with its mode.
    void copyExisting(mode_t mode) {
        try {
            fs::copyContents(destination_, fd_, temp_);
        } catch (const fs::FsError& error) {
            throwFileError("copy", error.code());
        }
        if (::fchmod(fd_, mode & 07777) != 0) throwFileError("copy", errno);
    }

    void writeAt(std::int64_t offset, const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t written = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
            if (written < 0) {
                if (errno == EINTR) continue;
                throwFileError("write", errno);
            }
            data += written;
            length -= static_cast<std::size_t>(written);
            offset += written;
        }
    }

    // Checks that the file holds at least `length` bytes, puts them on disk (a late write
    // failure shows here) and moves the file into place.
    void commit(std::int64_t length) {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throwFileError("write", errno);
        if (info.st_size < length) throw EngineError::integrity(incompletePieceText);
        if (::fdatasync(fd_) != 0) throwFileError("write", errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwFileError("write", errno);
        if (::rename(temp_.c_str(), destination_.c_str()) != 0) throwFileError("save", errno);
        committed_ = true;
    }

private:
    void discard() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!committed_) ::unlink(temp_.c_str());
    }

    std::filesystem::path destination_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Creates the file when missing (private, empty), or empties it.
void makeFile(const std::filesystem::path& path, bool truncate) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) throwFileError("open", errno);
    ::close(fd);
}

void checkSize(const LocalNode& node) {
    if (node.size < 0) throw EngineError::integrity("This file's size isn't valid.");
}

// Fetches pieces first...last in batches of 8, at most downloadLanes at once, and hands each
// batch's plaintext to sink (first piece, bytes) on this thread in the order batches finish.
void fetchBatches(Engine& engine, const std::string& contentId, std::int64_t size, std::int64_t first, std::int64_t last,
                  const VTCrypto::SymmetricKey& fileKey, const std::function<bool()>& isCancelled,
                  const std::function<void(std::int64_t, const std::string&)>& sink);

}  // namespace

VTCrypto::SymmetricKey Engine::fileKey(const std::optional<std::string>& wrappedKey) const {
    std::optional<Bytes> wrapped;
    if (wrappedKey) wrapped = bytesFromBase64URL(*wrappedKey);
    if (!wrapped) throw EngineError::integrity("This file has no key.");
    return VTCrypto::unwrapFileKey(*wrapped, keys_.subkeys());
}

void Engine::download(const LocalNode& node, const std::filesystem::path& destination,
                      const std::optional<std::string>& transferId, const std::function<bool()>& isCancelled,
                      const std::function<void(std::int64_t, std::int64_t)>& progress) {
    if (node.isFolder) throw EngineError::notAFile();
    checkSize(node);
    // A folder in the file's place is refused before anything is fetched, and never removed.
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) throwFileError("open", EISDIR);
    StagedFile file(destination);
    // From here on a failure also removes the destination: a failed download must never leave
    // anything that could pass for the file's contents.
    try {
        if (node.size == 0 || !node.contentId) {
            file.commit(0);
            return;
        }
        const auto key = fileKey(node);
        const std::string id = transferId ? *transferId : randomUUID(true);
        const std::int64_t startedAt = Clock::nowMs();
        const bool large = node.size >= largeFileSize;
        if (isCancelled && isCancelled()) throw EngineError::cancelled();

        std::int64_t written = 0;
        fetchBatches(*this, *node.contentId, node.size, 0, VTCrypto::pieceCount(node.size) - 1, key, isCancelled,
                     [&](std::int64_t firstPiece, const std::string& plaintext) {
                         file.writeAt(firstPiece * VTCrypto::pieceSize, plaintext.data(), plaintext.size());
                         written += static_cast<std::int64_t>(plaintext.size());
                         if (progress) progress(written, node.size);
                         if (large) {
                             TransferRecord row;
                             row.id = id;
                             row.nodeId = node.id;
                             row.name = node.name;
                             row.kind = TransferRecord::Kind::download;
                             row.total = node.size;
                             row.done = written;
                             row.state = written >= node.size ? TransferRecord::State::done
                                                              : TransferRecord::State::active;
                             row.updatedAt = Clock::nowMs();
                             row.createdAt = startedAt;
                             mirror_->upsertTransfer(row, true);
                         }
                     });
        if (written != node.size) throw EngineError::integrity(incompletePieceText);
        file.commit(node.size);
    } catch (...) {
        // unlink, never a folder's removal: only a file can pass for the contents.
        ::unlink(destination.c_str());
        throw;
    }
}

std::pair<std::int64_t, std::int64_t> Engine::downloadRange(const LocalNode& node, std::int64_t offset,
                                                            std::int64_t length, std::int64_t alignment,
                                                            const std::filesystem::path& into) {
    checkSize(node);
    if (!node.contentId || node.size == 0) {
        makeFile(into, true);
        return {0, 0};
    }
    const auto key = fileKey(node);
    const std::int64_t size = node.size;
    const std::int64_t unit = alignment > VTCrypto::pieceSize ? alignment : VTCrypto::pieceSize;
    const std::int64_t start = std::max<std::int64_t>(0, offset) / unit * unit;
    // offset + max(1, length) without overflow, then kept within start + 1 ... size.
    std::int64_t requestedEnd = 0;
    if (__builtin_add_overflow(offset, std::max<std::int64_t>(1, length), &requestedEnd)) {
        requestedEnd = std::numeric_limits<std::int64_t>::max();
    }
    requestedEnd = std::min(std::max(requestedEnd, start + 1), size);
    // Rounded up to the alignment, then kept within the file (a rounding past the 64-bit
    // limit is past the file anyway).
    std::int64_t end = requestedEnd;
    if (const std::int64_t rest = requestedEnd % unit; rest != 0) {
        if (__builtin_add_overflow(requestedEnd, unit - rest, &end)) end = size;
    }
    end = std::min(end, size);
    const std::int64_t firstPiece = start / VTCrypto::pieceSize;
    const std::int64_t lastPiece = (end - 1) / VTCrypto::pieceSize;

    // A start at or past the end of the file has nothing to give: an empty range, never a
    // negative length.
    if (lastPiece < firstPiece || end <= start) {
        makeFile(into, false);
        return {start, 0};
    }
    // The range goes into a copy of the existing file (a clone where the file system can), which
    // replaces it once the range is whole: the file is never left with part of a range, nor
    // longer than before after a failure.
    StagedFile file(into);
    struct stat existing {};
    std::int64_t finalLength = end;
    if (::lstat(into.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) throwFileError("open", S_ISLNK(existing.st_mode) ? ELOOP : EINVAL);
        file.copyExisting(existing.st_mode);
        finalLength = std::max<std::int64_t>(finalLength, existing.st_size);
    } else if (errno != ENOENT) {
        throwFileError("open", errno);
    }
    fetchBatches(*this, *node.contentId, size, firstPiece, lastPiece, key, nullptr,
                 [&](std::int64_t piece, const std::string& plaintext) {
                     file.writeAt(piece * VTCrypto::pieceSize, plaintext.data(), plaintext.size());
                 });
    file.commit(finalLength);
    return {start, end - start};
}

namespace {

// readEncryptedPieces, then the pieces opened in place; the plaintext comes back in the
// given buffer.
std::string fetchPieces(Engine& engine, const std::string& contentId, std::int64_t size, std::int64_t first, std::int64_t last,
                        const VTCrypto::SymmetricKey& fileKey, std::string buffer) {
    engine_detail::readEncryptedPieces(engine, contentId, size, first, last, buffer);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
    buffer.resize(VTCrypto::decryptPiecesInPlace(std::span<std::uint8_t>(bytes, buffer.size()), first, last, size, fileKey));
    return buffer;
}

void fetchBatches(Engine& engine, const std::string& contentId, std::int64_t size, std::int64_t first, std::int64_t last,
                  const VTCrypto::SymmetricKey& fileKey, const std::function<bool()>& isCancelled,
                  const std::function<void(std::int64_t, const std::string&)>& sink) {
    const std::int64_t lanes = std::max<std::int64_t>(1, engine.options().downloadLanes);
    std::int64_t nextStart = first;
    // Batch buffers go back here once written and are reused, so a download holds at most one
    // buffer per lane and the one being written, whatever the file's size.
    std::vector<std::string> spare;
    TaskGroup<std::pair<std::int64_t, std::string>> group;
    const auto startBatch = [&] {
        const std::int64_t batchFirst = nextStart;
        const std::int64_t batchLast = std::min(batchFirst + piecesPerBatch - 1, last);
        nextStart += piecesPerBatch;
        std::string buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        } else {
            // Sized here rather than on the lane's thread, so the batch buffers come from one
            // place and not from the malloc arena of every pool thread that fetches.
            const auto range = VTCrypto::encryptedRange(batchFirst, batchLast, size);
            buffer.reserve(static_cast<std::size_t>(range.upper - range.lower + 1));
        }
        group.add([&engine, &contentId, size, batchFirst, batchLast, &fileKey, buffer = std::move(buffer)]() mutable {
            return std::make_pair(batchFirst, fetchPieces(engine, contentId, size, batchFirst, batchLast, fileKey, std::move(buffer)));
        });
    };
    for (std::int64_t i = 0; i < lanes && nextStart <= last; ++i) startBatch();
    // Batches reach the sink one at a time in the order they finish; a new one starts only
    // after a finished one was handed on.
    while (auto batch = group.next()) {
        if (isCancelled && isCancelled()) {
            group.cancelAll();
            throw EngineError::cancelled();
        }
        sink(batch->first, batch->second);
        spare.push_back(std::move(batch->second));
        batch.reset();
        if (nextStart <= last) startBatch();
    }
}

}  // namespace

}  // namespace vt

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/engine/EngineError.h"
#include "framework/engine/UUID.h"
#include "framework/store/DriveMirror.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskGroup.h"

namespace vt {

namespace {

constexpr std::int64_t piecesPerBatch = 8;
constexpr std::int64_t largeFileSize = 8'388'608;  // files from 8 MiB on keep a transfer row
// A failure of the destination file; the text names the operation, never the path.
[[noreturn]] void throwFileError(const char* what, int error) {
    throw Error(std::string("Couldn't ") + what + " the downloaded file: " + std::strerror(error) + ".");
}

// The destination file, written at offsets from the pipeline's own loop only.
class Destination {
public:
    Destination(const std::filesystem::path& path, bool truncate) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (truncate) flags |= O_TRUNC;
        fd_ = ::open(path.c_str(), flags, 0666);
        if (fd_ < 0) throwFileError("open", errno);
    }
    ~Destination() { close(); }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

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
    // A failure to close is ignored: every byte went out through pwrite already.
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

VTCrypto::SymmetricKey Engine::fileKey(const LocalNode& node) const {
    std::optional<Bytes> wrapped;
    if (node.wrappedKey) wrapped = bytesFromBase64URL(*node.wrappedKey);
    if (!wrapped) throw EngineError::integrity("This file has no key.");
    return VTCrypto::unwrapFileKey(*wrapped, keys_.subkeys());
}

void Engine::download(const LocalNode& node, const std::filesystem::path& destination,
                      const std::optional<std::string>& transferId, const std::function<bool()>& isCancelled,
                      const std::function<void(std::int64_t, std::int64_t)>& progress) {
    if (node.isFolder) throw EngineError::notAFile();
    Destination file(destination, true);
    // From here on a failure removes the destination: a partly written file must never pass for
    // the file's contents.
    try {
        if (node.size <= 0 || !node.contentId) return;
        const auto key = fileKey(node);
        const std::string id = transferId ? *transferId : randomUUID(true);
        const std::int64_t startedAt = Clock::nowMs();
        const bool large = node.size >= largeFileSize;
        if (isCancelled && isCancelled()) throw EngineError::cancelled();

        std::int64_t written = 0;
        fetchBatches(*node.contentId, node.size, 0, VTCrypto::pieceCount(node.size) - 1, key, isCancelled,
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
        file.close();
    } catch (...) {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
}

std::pair<std::int64_t, std::int64_t> Engine::downloadRange(const LocalNode& node, std::int64_t offset,
                                                            std::int64_t length, std::int64_t alignment,
                                                            const std::filesystem::path& into) {
    if (!node.contentId || node.size <= 0) {
        Destination(into, true);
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

    Destination file(into, false);
    // A start at or past the end of the file has nothing to give: an empty range, never a
    // negative length.
    if (lastPiece < firstPiece || end <= start) return {start, 0};
    fetchBatches(*node.contentId, size, firstPiece, lastPiece, key, nullptr,
                 [&](std::int64_t piece, const std::string& plaintext) {
                     file.writeAt(piece * VTCrypto::pieceSize, plaintext.data(), plaintext.size());
                 });
    return {start, end - start};
}

void Engine::fetchBatches(const std::string& contentId, std::int64_t size, std::int64_t first, std::int64_t last,
                          const VTCrypto::SymmetricKey& fileKey, const std::function<bool()>& isCancelled,
                          const std::function<void(std::int64_t, const std::string&)>& sink) {
    const std::int64_t lanes = std::max<std::int64_t>(1, downloadLanes.load());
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
        }
        group.add([this, &contentId, size, batchFirst, batchLast, &fileKey, buffer = std::move(buffer)]() mutable {
            return std::make_pair(batchFirst, fetchPieces(contentId, size, batchFirst, batchLast, fileKey, std::move(buffer)));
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

std::string Engine::fetchPieces(const std::string& contentId, std::int64_t size, std::int64_t first, std::int64_t last,
                                const VTCrypto::SymmetricKey& fileKey, std::string buffer) {
    readEncryptedPieces(contentId, size, first, last, buffer);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
    buffer.resize(VTCrypto::decryptPiecesInPlace(std::span<std::uint8_t>(bytes, buffer.size()), first, last, size, fileKey));
    return buffer;
}

}  // namespace vt

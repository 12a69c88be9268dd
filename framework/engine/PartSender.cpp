// Sending the parts of one upload: the lane loop (progress, transfer rows, pausing, the upload
// rate and cancellation, all at part boundaries), reading and encrypting one part, and sending it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "framework/engine/EngineUploadCall.h"
#include "framework/engine/EngineUploadSupport.h"
#include "platform/base/MappedBlockPool.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskGroup.h"

namespace vt {

namespace upload_detail {

namespace {

// Closes the file on every way out; a failure to close is of no interest for a read.
struct ReadOnlyFile {
    int fd = -1;
    // Without followLinks only a regular file is read: a link is not followed and opening never
    // waits (on a FIFO or a device).
    ReadOnlyFile(const std::filesystem::path& path, bool followLinks) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW | O_NONBLOCK));
        int code = fd < 0 ? errno : 0;
        struct stat info {};
        if (code == 0 && !followLinks && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            code = EINVAL;
            ::close(fd);
            fd = -1;
        }
        if (code != 0) {
            throw upload_support::FileError("Vantrel can't read the file \"" + path.filename().string() +
                                            "\": " + std::strerror(code) + ".");
        }
    }
    ~ReadOnlyFile() {
        if (fd >= 0) ::close(fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Reads up to `length` bytes at `offset`; fewer only when the file ends first.
    std::size_t readAt(char* into, std::size_t length, std::int64_t offset, const std::filesystem::path& path) const {
        const ssize_t got = fs::readFully(fd, into, length, offset);
        if (got < 0) {
            const int code = errno;
            throw upload_support::FileError("Vantrel can't read the file \"" + path.filename().string() +
                                            "\": " + std::strerror(code) + ".");
        }
        return static_cast<std::size_t>(got);
    }
};

}  // namespace

namespace {

// Part buffers between uploads. Fresh memory costs far more than memory used before (every new
// page is faulted in and zeroed, some tens of milliseconds per part here), so the buffers of a
// finished upload are kept for the next one: at most the default upload memory budget's worth
// (the pool serves every engine of the process), so an idle process holds no more than one
// upload would. (Marking them MADV_FREE instead halved the next upload's rate on a machine whose
// page cache is under pressure: the pages are taken back and faulted in again.)
MappedBlockPool& partBuffers() {
    // Kept past static destruction, like its buffers.
    static auto* pool = new MappedBlockPool(MappedBlockPool::Fit::smallest, [] {
        return static_cast<std::size_t>(std::max<std::int64_t>(0, Engine::Options{}.uploadMemoryBudget));
    });
    return *pool;
}

}  // namespace

PartBuffer::~PartBuffer() { release(); }

PartBuffer::PartBuffer(PartBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void PartBuffer::resize(std::size_t length) {
    if (length > capacity_) {
        release();
        const auto block = partBuffers().take(length);
        if (block.data == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(block.data);
        capacity_ = block.length;
    }
    size_ = length;
}

void PartBuffer::release() noexcept {
    if (data_ != nullptr) partBuffers().give(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

std::int64_t UploadCall::readPart(std::int64_t n, PartBuffer& body) const {
    const std::int64_t first = (n - 1) * piecesPerPart;
    if (n < 1 || piecesPerPart < 1 || first >= pieceCount) {
        throw EngineError::integrity("The server asked for a part this file doesn't have.");
    }
    const std::int64_t last = std::min(first + piecesPerPart - 1, pieceCount - 1);

    ReadOnlyFile file(fileURL, followLinks);

    // One buffer of exactly the encrypted part (sized from the pieces it holds, never from the
    // service's figure): each piece is read straight into its place and encrypted there, so the
    // part's bytes are never copied.
    std::int64_t bodyLength = 0;
    for (std::int64_t i = first; i <= last; ++i) {
        bodyLength += std::clamp<std::int64_t>(size - i * pieceSize, 0, pieceSize) + (encPieceSize - pieceSize);
    }
    body.resize(static_cast<std::size_t>(bodyLength));

    std::int64_t plain = 0;
    std::size_t at = 0;
    for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t expected = std::clamp<std::int64_t>(size - i * pieceSize, 0, pieceSize);
        const auto got = file.readAt(body.data() + at, static_cast<std::size_t>(expected), i * pieceSize, fileURL);
        if (static_cast<std::int64_t>(got) != expected) {
            throw EngineError::integrity(fileChangedText);
        }
        upload_support::encryptPieceInPlace(body.data() + at, static_cast<std::size_t>(expected), i,
                                            i == pieceCount - 1, fileKey);
        at += static_cast<std::size_t>(expected + (encPieceSize - pieceSize));
        plain += expected;
    }
    return plain;
}

void UploadCall::sendPart(std::int64_t n, const PartBuffer& body, const std::shared_ptr<DirectUpload>& direct) const {
    checkCancellation();
    engine.limiter().consume(static_cast<std::int64_t>(body.size()));

    if (direct && !direct->fellBack()) {
        try {
            auto tag = direct->put(n, body.view());
            UploadPart part;
            part.n = n;
            part.etag = std::move(tag);
            part.size = static_cast<std::int64_t>(body.size());
            direct->record(std::move(part));
            engine.direct()->countDirectPart();
            return;
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            // The direct upload has already switched itself to the service; send it there.
        }
    }

    retryingTransient(4, [&] {
        engine.api().uploadPart(session.uploadId, n, body.view());
        return 0;
    });
    engine.direct()->countWorkerPart();
}

namespace {

// What one child of the part sender hands back: a part read and encrypted into its buffer, or
// a part sent (its buffer free again).
struct PartOutcome {
    std::int64_t n = 0;
    bool sent = false;
    std::int64_t plain = 0;
    PartBuffer body;
};

}  // namespace

void UploadCall::sendParts(const std::vector<std::int64_t>& parts, const std::shared_ptr<DirectUpload>& via) {
    // Every part lives in one buffer from its read to the end of its send, and there are never
    // more buffers than the memory budget holds. Up to `lanes` parts are sent at once, in
    // ascending order; the buffers beyond the lanes hold the next parts, read and encrypted
    // while the lanes send, so a lane that finishes starts its next part at once. A buffer goes
    // back to `spare` when its part is sent and takes the next part read.
    const int sendLimit = std::max(lanes, 1);
    const std::size_t bufferLimit = static_cast<std::size_t>(std::max(partBuffers, sendLimit));
    std::vector<PartBuffer> spare;
    std::size_t buffers = 0;
    std::map<std::int64_t, PartOutcome> ready;
    std::size_t toRead = 0;
    std::size_t toSend = 0;
    int sending = 0;
    TaskGroup<PartOutcome> group;

    const auto startSends = [&] {
        while (sending < sendLimit && toSend < parts.size()) {
            const auto it = ready.find(parts[toSend]);
            if (it == ready.end()) return;
            PartOutcome part = std::move(it->second);
            ready.erase(it);
            ++toSend;
            ++sending;
            group.add([this, via, part = std::move(part)]() mutable {
                sendPart(part.n, part.body, via);
                part.sent = true;
                return std::move(part);
            });
        }
    };
    const auto startReads = [&] {
        while (toRead < parts.size() && (!spare.empty() || buffers < bufferLimit)) {
            PartOutcome part;
            part.n = parts[toRead++];
            if (!spare.empty()) {
                part.body = std::move(spare.back());
                spare.pop_back();
            } else {
                ++buffers;
            }
            group.add([this, part = std::move(part)]() mutable {
                part.plain = readPart(part.n, part.body);
                return std::move(part);
            });
        }
    };
    const auto cancelPath = [&] {
        if (via) via->cancel();
        group.cancelAll();
        try {
            while (group.next()) {
            }
        } catch (...) {
            // The parts in flight were cancelled; their outcome no longer matters.
        }
        discard();
        writeRow(TransferRecord::State::failed, sent, std::string("Cancelled"));
        throw EngineError::cancelled();
    };

    startReads();

    while (auto done = group.next()) {
        if (!done->sent) {
            const std::int64_t n = done->n;
            ready.emplace(n, std::move(*done));
            startSends();
            continue;
        }
        --sending;
        sent += done->plain;
        spare.push_back(std::move(done->body));
        if (progress) progress(Engine::UploadProgress{sent, size});
        writeRow(TransferRecord::State::active, sent);
        if (isCancelled()) cancelPath();

        auto settings = SettingsStore::load();
        while (settings.isPaused()) {
            writeRow(TransferRecord::State::paused, sent);
            if (isCancelled()) cancelPath();
            sleepFor(engine.options().uploadPauseCheck);
            settings = SettingsStore::load();
        }
        // The settings just read also carry the rate for the parts that follow.
        engine.limiter().set(settings.uploadBytesPerSecond());

        startSends();
        startReads();
    }
}

}  // namespace upload_detail

}  // namespace vt

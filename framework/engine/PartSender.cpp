// Sending the parts of one upload: the lane loop (progress, transfer rows, pausing, the upload
// rate and cancellation, all at part boundaries) and the sending of one part.

#include "framework/engine/PartSender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/engine/EngineUploadCall.h"
#include "framework/engine/EngineUploadSupport.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskGroup.h"

namespace vt {

PartSender::Timing PartSender::timing{};

namespace {

// Closes the file on every way out; a failure to close is of no interest for a read.
struct ReadOnlyFile {
    int fd = -1;
    explicit ReadOnlyFile(const std::filesystem::path& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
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
        std::size_t got = 0;
        while (got < length) {
            const auto n = ::pread(fd, into + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                throw upload_support::FileError("Vantrel can't read the file \"" + path.filename().string() +
                                                "\": " + std::strerror(code) + ".");
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
};

// Reads, encrypts and sends part n of a file; returns its plaintext byte count. `body` is the
// part's buffer, reused from part to part so that each part costs no fresh zeroed memory.
std::int64_t sendPart(Engine& engine, std::int64_t n, const std::filesystem::path& fileURL, std::int64_t size,
                      std::int64_t pieceCount, std::int64_t piecesPerPart, std::int64_t partSize,
                      const crypto::SymmetricKey& fileKey, const std::string& uploadId,
                      const std::shared_ptr<DirectUpload>& direct, std::string& body) {
    using upload_detail::encPieceSize;
    using upload_detail::pieceSize;
    (void)partSize;  // the body is sized from the pieces it holds, never from the service's figure

    const std::int64_t first = (n - 1) * piecesPerPart;
    if (n < 1 || piecesPerPart < 1 || first >= pieceCount) {
        throw EngineError::integrity("The server asked for a part this file doesn't have.");
    }
    const std::int64_t last = std::min(first + piecesPerPart - 1, pieceCount - 1);

    ReadOnlyFile file(fileURL);

    // One buffer of exactly the encrypted part: each piece is read straight into its place and
    // encrypted there, so the part's bytes are never copied.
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
            throw EngineError::integrity(upload_detail::fileChangedText);
        }
        upload_support::encryptPieceInPlace(body.data() + at, static_cast<std::size_t>(expected), i,
                                            i == pieceCount - 1, fileKey);
        at += static_cast<std::size_t>(expected + (encPieceSize - pieceSize));
        plain += expected;
    }

    checkCancellation();
    engine.limiter().consume(static_cast<std::int64_t>(body.size()));

    if (direct && !direct->fellBack()) {
        try {
            auto tag = direct->put(n, body);
            UploadPart part;
            part.n = n;
            part.etag = std::move(tag);
            part.size = static_cast<std::int64_t>(body.size());
            direct->record(std::move(part));
            engine.direct()->countDirectPart();
            return plain;
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            // The direct upload has already switched itself to the service; send it there.
        }
    }

    retryingTransient(4, [&] {
        engine.api().uploadPart(uploadId, n, body);
        return 0;
    });
    engine.direct()->countWorkerPart();
    return plain;
}

}  // namespace

namespace upload_detail {

void UploadCall::sendParts(const std::vector<std::int64_t>& parts, const std::shared_ptr<DirectUpload>& via) {
    // Part buffers go back here once their part is sent and are reused, so a sending holds at
    // most one buffer per lane, as the memory budget assumes, and a reused buffer needs neither
    // zeroing nor fresh pages.
    std::vector<std::string> spare;
    TaskGroup<std::pair<std::int64_t, std::string>> group(static_cast<std::size_t>(std::max(lanes, 1)));
    auto nextPart = parts.begin();
    const auto startNext = [&] {
        if (nextPart == parts.end()) return;
        const std::int64_t n = *nextPart++;
        std::string buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        group.add([this, n, via, buffer = std::move(buffer)]() mutable {
            const std::int64_t plain = sendPart(engine, n, fileURL, size, pieceCount, piecesPerPart, partSize, fileKey,
                                                session.uploadId, via, buffer);
            return std::make_pair(plain, std::move(buffer));
        });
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

    for (int lane = 0; lane < lanes; ++lane) startNext();

    while (auto done = group.next()) {
        sent += done->first;
        spare.push_back(std::move(done->second));
        if (progress) progress(Engine::UploadProgress{sent, size});
        writeRow(TransferRecord::State::active, sent);
        if (isCancelled()) cancelPath();

        auto settings = SettingsStore::load();
        while (settings.isPaused()) {
            writeRow(TransferRecord::State::paused, sent);
            if (isCancelled()) cancelPath();
            sleepFor(PartSender::timing.pauseCheck);
            settings = SettingsStore::load();
        }
        // The settings just read also carry the rate for the parts that follow.
        engine.limiter().set(settings.uploadBytesPerSecond());

        startNext();
    }
}

}  // namespace upload_detail

}  // namespace vt

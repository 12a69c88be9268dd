// The first half of an upload: the file's size and time, the local key and transfer row,
// resuming an earlier session or opening a new one, planning the parts and handing them to the
// part sender. Completion is in EngineUploadCompletion.cpp, part sending in PartSender.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "framework/api/APIError.h"
#include "framework/engine/EngineUploadCall.h"
#include "framework/engine/EngineUploadSupport.h"
#include "platform/crypto/Digest.h"
#include "platform/tasks/Clock.h"
#include "platform/unicode/Unicode.h"

namespace vt {

namespace upload_detail {

namespace {

constexpr std::int64_t maxParts = 10000;
// The largest part the service may ask for. Bounds the memory of one lane whatever the service
// answers: 1024 encrypted pieces, a little over 1 GiB, covers the part size of any file the
// piece geometry allows within the part limit.
constexpr std::int64_t maxPartSize = 1024 * encPieceSize;

bool isDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// After the target prefix, a key of the same target holds exactly a size and a time.
bool isSizeAndTime(std::string_view rest) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    return isDecimal(rest.substr(0, bar)) && isDecimal(rest.substr(bar + 1));
}

}  // namespace

LocalKey makeLocalKey(const std::optional<std::string>& replacing, const std::string& parentId,
                      const std::string& name, std::int64_t size, std::int64_t mtimeMs) {
    LocalKey out;
    out.prefix = replacing.value_or("new") + "|" + parentId + "|" + unicode::comparisonForm(name) + "|";
    out.key = out.prefix + std::to_string(size) + "|" + std::to_string(mtimeMs);
    return out;
}

std::string transferIdFor(const std::string& localKey) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto digest = crypto::sha256(bytesOf(localKey));
    std::string out = "up-";
    for (std::size_t i = 0; i < 12; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

bool isSameTarget(const DriveMirror::PendingUpload& row, const std::optional<std::string>& replacing,
                  const std::string& parentId, const std::string& name) {
    // The key joins its fields with "|", which names and ids may hold themselves, so a key
    // prefix alone can match another target; the row's own fields settle it.
    const auto prefix = makeLocalKey(replacing, parentId, name, 0, 0).prefix;
    if (row.localKey.compare(0, prefix.size(), prefix) != 0) return false;
    if (!isSizeAndTime(std::string_view(row.localKey).substr(prefix.size()))) return false;
    return row.nodeId == replacing && row.parentId == parentId &&
           unicode::comparisonForm(row.name) == unicode::comparisonForm(name);
}

void UploadCall::writeRow(TransferRecord::State state, std::int64_t done, std::optional<std::string> error) {
    TransferRecord row;
    row.id = transferId;
    row.nodeId = replacing;
    row.name = name;
    row.kind = TransferRecord::Kind::upload;
    row.total = size;
    row.done = done;
    row.state = state;
    row.error = std::move(error);
    row.updatedAt = Clock::nowMs();
    row.createdAt = createdAt;
    engine.mirror().upsertTransfer(row, true);
}

}  // namespace upload_detail

using namespace upload_detail;

namespace {

struct FileFacts {
    std::int64_t size = 0;
    std::optional<std::int64_t> mtimeMs;
    // Device, inode and status-change time. Contents rewritten in place may keep the size and
    // have their modification time set back, but the status-change time moves on with any
    // write and cannot be set back, so a recorded session is resumed only for the same identity.
    std::string identity;
};

FileFacts readFacts(const std::filesystem::path& path, bool followLinks) {
    struct stat info {};
    int code = 0;
    if ((followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        code = errno;
    } else if (!followLinks && !S_ISREG(info.st_mode)) {
        code = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
    }
    if (code != 0) {
        throw upload_support::FileError("Vantrel can't read the file \"" + path.filename().string() +
                                        "\": " + std::strerror(code) + ".");
    }
    FileFacts facts;
    facts.size = static_cast<std::int64_t>(info.st_size);
    // Seconds times 1000, cut toward zero, as the key and the service expect.
    const long double seconds = static_cast<long double>(info.st_mtim.tv_sec) +
                                static_cast<long double>(info.st_mtim.tv_nsec) / 1e9L;
    facts.mtimeMs = static_cast<std::int64_t>(seconds * 1000.0L);
    facts.identity = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                     std::to_string(static_cast<unsigned long long>(info.st_ino)) + ":" +
                     std::to_string(static_cast<long long>(info.st_ctim.tv_sec)) + "." +
                     std::to_string(static_cast<long long>(info.st_ctim.tv_nsec));
    return facts;
}

// A session is only usable when its plan fits the file; checked before anything is allocated
// or computed from it.
bool planFits(const UploadSession& session, std::int64_t pieceCount) {
    if (session.partCount < 0 || session.partCount > maxParts) return false;
    if (session.partSize < 0 || session.partSize > maxPartSize) return false;
    if (pieceCount == 0) return session.partCount == 0;
    if (session.partSize == 0) return false;
    const std::int64_t perPart = session.partSize < encPieceSize ? 1 : session.partSize / encPieceSize;
    const std::int64_t needed = (pieceCount + perPart - 1) / perPart;
    return session.partCount == needed;
}

}  // namespace

LocalNode Engine::upload(const std::filesystem::path& fileURL, const std::string& parentId, const std::string& name,
                         UploadOptions options) {
    const std::optional<std::string>& replacing = options.replacing;
    // 1. Attributes.
    const auto facts = readFacts(fileURL, options.followLinks);

    UploadCall call(*this, crypto::SymmetricKey(ByteView()));
    call.fileURL = fileURL;
    call.followLinks = options.followLinks;
    call.parentId = parentId;
    call.name = name;
    call.replacing = replacing;
    call.replaceByName = options.replaceByName;
    call.autoRename = options.autoRename;
    call.beforeComplete = options.beforeComplete;
    call.isCancelled = options.isCancelled ? std::move(options.isCancelled) : [] { return false; };
    call.progress = std::move(options.progress);
    call.size = facts.size;
    call.mtimeMs = options.mtime ? *options.mtime : facts.mtimeMs ? *facts.mtimeMs : Clock::nowMs();

    // 2. Local key; 3. transfer id and the first row.
    const auto key = makeLocalKey(replacing, parentId, name, call.size, call.mtimeMs);
    call.localKey = key.key;
    call.keyPrefix = key.prefix;
    call.transferId = options.transferId ? *options.transferId : transferIdFor(call.localKey);
    call.createdAt = Clock::nowMs();
    call.writeRow(TransferRecord::State::queued, 0);

    // 4. Resume a session recorded for exactly this file version. A session opened for other
    // contents under the same key is never resumed: its parts are sealed under its file key and
    // per-piece nonces, which new contents must not reuse.
    bool resumed = false;
    if (const auto row = mirror().pendingUpload(call.localKey);
        row && isSameTarget(*row, replacing, parentId, name) && row->fileIdentity == facts.identity) {
        if (auto fileKey = upload_support::unwrapFileKey(*this, row->wrappedKey)) {
            try {
                call.session = api().uploadStatus(row->uploadId);
                call.fileKey = std::move(*fileKey);
                resumed = true;
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                // The service no longer knows the session: start afresh.
            }
        }
    }

    if (!resumed) {
        // 5. Sweep sessions of the same target made for another size or time.
        for (const auto& row : mirror().pendingUploads(call.keyPrefix)) {
            if (row.localKey == call.localKey || !isSameTarget(row, replacing, parentId, name)) continue;
            mirror().removePendingUpload(row.localKey);
            try {
                api().abortUpload(row.uploadId);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                // An unfinished session the service still keeps expires there by itself.
            }
        }

        // 6. A new session.
        call.fileKey = crypto::SymmetricKey::random256();
        const auto wrapped = upload_support::wrapFileKey(*this, call.fileKey);
        const auto sealed = upload_support::encryptName(*this, name);
        const auto tag = upload_support::nameTag(*this, parentId, name);
        call.session = api().startUpload(replacing, parentId, sealed, tag, call.size, wrapped, call.mtimeMs,
                                         options.replaceByName);
        call.session.parts = std::vector<UploadPart>{};

        DriveMirror::PendingUpload pending;
        pending.localKey = call.localKey;
        pending.uploadId = call.session.uploadId;
        pending.contentId = call.session.contentId;
        pending.wrappedKey = wrapped;
        pending.nodeId = replacing;
        pending.parentId = parentId;
        pending.name = name;
        pending.size = call.size;
        pending.createdAt = Clock::nowMs();
        pending.fileIdentity = facts.identity;
        mirror().savePendingUpload(pending);
    }

    // 7. Plan.
    call.pieceCount = call.size <= 0 ? 0 : (call.size + pieceSize - 1) / pieceSize;
    if (!planFits(call.session, call.pieceCount)) {
        const std::string text = "The server answered with an upload plan that doesn't fit this file.";
        call.discard();
        call.writeRow(TransferRecord::State::failed, 0, text);
        throw EngineError::integrity(text);
    }
    call.partSize = call.session.partSize;
    call.piecesPerPart = call.partSize < encPieceSize ? 1 : call.partSize / encPieceSize;
    call.partCount = call.session.partCount;

    std::set<std::int64_t> held;
    if (call.session.parts) {
        for (const auto& part : *call.session.parts) {
            if (part.n >= 1 && part.n <= call.partCount) held.insert(part.n);
        }
    }
    const std::int64_t fullPart = call.piecesPerPart * pieceSize;
    call.sent = 0;
    for (const auto n : held) {
        call.sent += std::clamp<std::int64_t>(call.size - (n - 1) * fullPart, 0, fullPart);
    }
    if (call.progress) call.progress(UploadProgress{call.sent, call.size});
    call.writeRow(TransferRecord::State::active, call.sent);

    const Options tuning = this->options();
    const std::int64_t budget = tuning.uploadMemoryBudget;
    const std::int64_t byBudget = budget / (call.partSize > 0 ? call.partSize : 1);
    call.lanes = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(byBudget, tuning.uploadLanes)));
    // The rest of the budget holds parts read ahead; more than a second round of lanes would
    // only hold memory without keeping the lanes any busier.
    call.partBuffers = static_cast<int>(std::clamp<std::int64_t>(byBudget, call.lanes, 2 * std::int64_t{call.lanes}));

    for (std::int64_t n = 1; n <= call.partCount; ++n) {
        if (held.count(n) == 0) call.missing.push_back(n);
    }
    if (!call.missing.empty() && direct()->isSupported(*api_)) {
        call.direct = DirectUpload::make(*this, call.session.uploadId, call.missing);
    }

    // The direct upload's background work must end before the call does.
    struct FinishDirect {
        std::shared_ptr<DirectUpload>& direct;
        ~FinishDirect() {
            if (direct) direct->finish();
        }
    } finishDirect{call.direct};

    // 8. Parts.
    if (!call.missing.empty()) {
        try {
            call.sendParts(call.missing, call.direct);
        } catch (const EngineError&) {
            throw;
        } catch (const CancellationError&) {
            // Reporting what was stored is not worth waiting for once the upload is cancelled:
            // the parts are asked for again when it resumes.
            if (call.direct) call.direct->cancel();
            throw;
        } catch (const std::exception& error) {
            if (call.direct) {
                try {
                    call.direct->flush();
                } catch (...) {
                    // What was stored directly is asked for again on a resume; the parts'
                    // own failure is the one to report.
                }
            }
            // A session the service discarded can't be resumed: its record goes with it, and
            // the next upload of the file opens a new one.
            if (const auto* refused = dynamic_cast<const APIError*>(&error); refused && refused->isExpired()) call.discard();
            // The transfer ends here: its row must not stay active.
            call.writeRow(TransferRecord::State::failed, call.sent, error.what());
            throw;
        }
        if (call.direct) {
            try {
                call.direct->flush();
            } catch (const std::exception& error) {
                call.writeRow(TransferRecord::State::failed, call.sent, error.what());
                throw;
            }
        }
    }

    // 9. Completion.
    return call.complete();
}

}  // namespace vt

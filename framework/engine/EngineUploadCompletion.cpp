// The second half of an upload: completing the session, with renaming on a name conflict, the
// recovery of a session the service no longer knows, the re-send after storage could not
// assemble directly stored parts, and throwing a session away.

#include "framework/engine/EngineUploadCall.h"
#include "framework/engine/EngineUploadSupport.h"
#include "platform/log/FailureText.h"

namespace vt {

namespace upload_detail {

namespace {

constexpr std::int64_t maxRenameAttempts = 50;

}  // namespace

void UploadCall::discard() {
    engine.mirror().removePendingUpload(localKey);
    try {
        engine.api().abortUpload(session.uploadId);
    } catch (...) {
        // Nothing more to do: an unfinished session expires on the service by itself.
    }
}

LocalNode UploadCall::complete() {
    std::int64_t renameAttempt = 1;
    std::string currentName = name;
    std::optional<std::string> sealedName;
    std::optional<std::string> tag;
    bool resent = false;

    if (beforeComplete) {
        try {
            beforeComplete(session.contentId);
        } catch (...) {
            discard();
            writeRow(TransferRecord::State::failed, sent, "The upload was not completed.");
            throw;
        }
    }
    for (;;) {
        try {
            const auto node = retryingTransient(
                4, [&] { return engine.api().completeUpload(session.uploadId, sealedName, tag); });
            engine.mirror().removePendingUpload(localKey);
            auto local = engine.applyOne(node);
            writeRow(TransferRecord::State::done, size);
            return local;
        } catch (...) {
            const auto failure = std::current_exception();
            std::optional<APIError> error;
            try {
                throw;
            } catch (const APIError& e) {
                error = e;
            } catch (...) {
                // Not an answer of the service: only the last rule below applies to it.
            }

            // 1. The name is taken: complete under the next numbered name.
            if (error && error->isConflict() && error->existingId() && !replacing && autoRename &&
                renameAttempt < maxRenameAttempts) {
                ++renameAttempt;
                currentName = Engine::numbered(name, renameAttempt);
                try {
                    sealedName = upload_support::encryptName(engine, currentName);
                    tag = upload_support::nameTag(engine, parentId, currentName);
                } catch (const std::exception& sealing) {
                    writeRow(TransferRecord::State::failed, sent, sealing.what());
                    throw;
                }
                continue;
            }

            // 2. The service no longer knows the session: perhaps an earlier completion went
            // through and only its answer was lost.
            if (error && error->isNotFound()) {
                try {
                    engine.sync();
                } catch (...) {
                    // The mirror is looked at as it is: a node it lacks fails the upload below.
                }
                std::optional<LocalNode> found;
                try {
                    found = engine.mirror().nodeByContentId(session.contentId);
                } catch (const std::exception& reading) {
                    // The session is gone either way: its record goes, and the transfer ends.
                    engine.mirror().removePendingUpload(localKey);
                    writeRow(TransferRecord::State::failed, sent, reading.what());
                    throw;
                }
                engine.mirror().removePendingUpload(localKey);
                if (found) {
                    writeRow(TransferRecord::State::done, size);
                    return *found;
                }
                writeRow(TransferRecord::State::failed, sent, error->what());
                std::rethrow_exception(failure);
            }

            // 3. Storage could not assemble the parts stored directly: send every part again
            // through the service, once.
            if (error && error->reason() == std::optional<std::string>("assemble_failed") && direct &&
                !direct->sentParts().empty() && !resent && partCount >= 1) {
                engine.direct()->markUnsupported(engine.api(), "storage couldn't assemble parts sent to it directly");
                sent = 0;
                std::vector<std::int64_t> all;
                all.reserve(static_cast<std::size_t>(partCount));
                for (std::int64_t n = 1; n <= partCount; ++n) all.push_back(n);
                sendParts(all, nullptr);
                resent = true;
                continue;
            }

            // 4. The service holds other bytes than the file has: start again from nothing.
            if (error && error->reason() == std::optional<std::string>("size_mismatch")) {
                engine.mirror().removePendingUpload(localKey);
                writeRow(TransferRecord::State::failed, sent, std::string(notIntactText));
                throw EngineError::integrity(notIntactText);
            }

            // 5. Anything else.
            if (error && ((error->isConflict() && error->existingId()) || error->isExpired())) discard();
            writeRow(TransferRecord::State::failed, sent, failureText(failure, "The upload failed."));
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace upload_detail

LocalNode Engine::uploadAvoidingConflicts(const std::filesystem::path& fileURL, const std::string& parentId,
                                          const std::string& name, UploadOptions options) {
    options.replacing.reset();
    options.replaceByName = false;
    options.autoRename = true;
    for (std::int64_t attempt = 1;; ++attempt) {
        try {
            return upload(fileURL, parentId, numbered(name, attempt), options);
        } catch (const APIError& error) {
            if (!error.isConflict() || attempt >= 50) throw;
        }
    }
}

}  // namespace vt

/*
 * Builds each engine error from a kind, a payload for code to read and a text for the user; kinds
 * with no detail to pass on leave the payload empty.
 */
#include "framework/engine/EngineError.h"

#include <utility>

#include "platform/unicode/Unicode.h"

namespace vt {

EngineError::EngineError(Kind kind, std::string payload, std::string text)
    : Error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}

EngineError EngineError::notFound(const std::string& nodeId) {
    // The payload keeps the whole id, while the text shows only its first eight code points:
    // 3f2a9c10-77b1 reads as (3f2a9c10).
    return EngineError(Kind::notFound, nodeId,
                       "That item no longer exists (" + std::string(unicode::prefix(nodeId, {.codePoints = 8})) + ").");
}

EngineError EngineError::unsupported(const std::string& message) {
    // One string is both payload and user text, so callers must pass wording fit to show.
    return EngineError(Kind::unsupported, message, message);
}

EngineError EngineError::integrity(const std::string& message) {
    return EngineError(Kind::integrity, message, message);
}

EngineError EngineError::signedOut() {
    return EngineError(Kind::signedOut, {}, "Sign in to Vantrel to use your files.");
}

EngineError EngineError::locked() {
    return EngineError(Kind::locked, {}, "This Mac needs your recovery key to open your files.");
}

EngineError EngineError::notAFile() {
    return EngineError(Kind::notAFile, {}, "That item is a folder.");
}

EngineError EngineError::cancelled() {
    return EngineError(Kind::cancelled, {}, "Cancelled.");
}

EngineError EngineError::paused() {
    return EngineError(Kind::paused, {}, "Uploads are paused.");
}

}  // namespace vt

/*
 * Creates, renames, moves and re-dates nodes on the service first, then writes the service's
 * answer into the local mirror. Names are encrypted and tagged with the account's subkeys before a
 * request carries them. When the mirror can't record an answer, createFolder tries to purge the
 * new folder, whereas rename and move let applyAnswer report an UnrecordedChange, because the
 * service has already made the change.
 */
#include <utility>

#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/engine/UUID.h"
#include "framework/store/SQLiteDB.h"
#include "platform/log/FailureText.h"
#include "platform/log/Log.h"
#include "platform/fs/FileSystem.h"
#include "platform/tasks/Clock.h"

namespace vt {
namespace {

const Logger& engineLogger() {
    // Never deleted, so it can still be used while other statics are being destroyed.
    static const auto* logger = new Logger("app.vantrel.kit", "engine");
    return *logger;
}

}  // namespace

// Attempt 1 is the plain name; attempt 2 turns "a.txt" into "a 2.txt" and "Docs" into "Docs 2".
std::string Engine::numbered(const std::string& name, std::int64_t attempt) {
    if (attempt < 2) return name;
    const std::string number = std::to_string(attempt);
    const auto extension = fs::nameExtension(name);
    if (extension.empty()) return name + " " + number;
    return std::string(fs::nameStem(name)) + " " + number + "." + std::string(extension);
}

std::string Engine::suffixed(const std::string& name, const std::string& suffix) {
    const auto extension = fs::nameExtension(name);
    if (extension.empty()) return name + " (" + suffix + ")";
    return std::string(fs::nameStem(name)) + " (" + suffix + ")." + std::string(extension);
}

LocalNode Engine::createFolder(const std::string& parentId, const std::string& name,
                               const std::optional<std::string>& id, std::int64_t mtimeMs) {
    const std::string folderId = id ? *id : randomUUID();
    // Sealed before anything is sent: a sealing failure leaves the service untouched.
    const auto nameEnc = VTCrypto::encryptName(name, keys_.subkeys());
    const auto nameTag = VTCrypto::nameTag(parentId, name, keys_.subkeys());
    const auto created = api_->createFolder(folderId, parentId, nameEnc, nameTag, mtimeMs);
    try {
        return applyOne(created);
    } catch (const SQLiteDB::DBError& error) {
        // The caller hears of a failure (a full disk, say), so the folder must not stay on the
        // service either: a later sync would bring it back as if it had been made.
        try {
            api_->purgeNode(created.id);
        } catch (...) {
            // Only logged, so that the caller still gets the database error rethrown below.
            engineLogger().error("couldn't take back folder " + created.id + " after failing to record it: " +
                                 failureText(std::current_exception(), "unknown failure"));
        }
        throw;
    }
}

LocalNode Engine::createFolderAvoidingConflicts(const std::string& parentId, const std::string& name) {
    for (int attempt = 1;; ++attempt) {
        try {
            // Every attempt seals its own numbered name and, with no id passed, gets a new random
            // one.
            return createFolder(parentId, numbered(name, attempt), std::nullopt, Clock::nowMs());
        } catch (const APIError& error) {
            // Only a name conflict moves on to the next number; the last allowed attempt passes
            // its conflict to the caller.
            if (!error.isConflict() || attempt >= maxNameAttempts) throw;
        }
    }
}

LocalNode Engine::rename(const std::string& id, const std::string& newName) {
    const auto node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    // The tag is computed from folder and name together, so a node without a recorded parent is
    // tagged under the root.
    const std::string parent = node->parentId.value_or(std::string(DriveMirror::rootId));
    const auto nameEnc = VTCrypto::encryptName(newName, keys_.subkeys());
    const auto nameTag = VTCrypto::nameTag(parent, newName, keys_.subkeys());
    return applyAnswer(api_->updateNode(id, std::nullopt, nameEnc, nameTag, std::nullopt, false));
}

LocalNode Engine::move(const std::string& id, const std::string& destinationId,
                       const std::optional<std::string>& newName, bool replace) {
    const auto node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    // Without a new name the present one is sealed again, since a tag made for the old folder
    // would not match the destination.
    const std::string& name = newName ? *newName : node->name;
    // The tag belongs to the folder the node will live in.
    const auto nameEnc = VTCrypto::encryptName(name, keys_.subkeys());
    const auto nameTag = VTCrypto::nameTag(destinationId, name, keys_.subkeys());
    return applyAnswer(api_->updateNode(id, destinationId, nameEnc, nameTag, std::nullopt, replace));
}

LocalNode Engine::setModified(const std::string& id, std::int64_t mtimeMs) {
    // Goes through applyOne, so a database failure reaches the caller as a DBError, not as an
    // UnrecordedChange.
    return applyOne(api_->updateNode(id, std::nullopt, std::nullopt, std::nullopt, mtimeMs, false));
}

}  // namespace vt

/*
 * Moves nodes into the trash, brings them back and purges them. Each operation calls the service
 * first and then syncs, so the mirror follows what the service accepted. Restoring first reads the
 * mirror to choose a parent and to seal a name for it, and the conflict-avoiding variant repeats
 * that restore under numbered names.
 */
#include <utility>

#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"

namespace vt {

namespace {

const std::string kRoot(DriveMirror::rootId);

// An unset field is passed to the service as absent. nameEnc and nameTag are set only as a pair,
// by sealFor.
struct RestoreBody {
    std::optional<std::string> parentId;
    std::optional<std::string> nameEnc;
    std::optional<std::string> nameTag;
};

}  // namespace

LocalNode Engine::trash(const std::string& id) {
    const auto answer = api_->deleteNode(id);
    applyAnswer(answer);
    sync();
    if (auto row = mirror_->node(id)) return std::move(*row);
    // After the sync the mirror may hold no row for the id; the answer is then applied again to
    // have a node to return.
    return std::move(mirror_->apply({answer}, keys_).front());
}

LocalNode Engine::restore(const std::string& id, const std::optional<std::string>& targetId,
                          const std::optional<std::string>& name) {
    const auto subkeys = keys_.subkeys();
    const auto sealFor = [&](RestoreBody& body, const std::string& parent, const std::string& text) {
        body.nameEnc = VTCrypto::encryptName(text, subkeys);
        body.nameTag = VTCrypto::nameTag(parent, text, subkeys);
    };

    RestoreBody body;
    const auto node = mirror_->node(id);
    if (targetId) {
        body.parentId = *targetId;
        // The name is always sealed and tagged under the target: a tag computed under the old
        // parent would break the service's name-conflict check in the new folder.
        if (name) {
            sealFor(body, *targetId, *name);
        } else if (node) {
            sealFor(body, *targetId, node->name);
        }
    } else {
        // Stays false when the mirror lacks the node or its parent id, leaving the place to the
        // service.
        bool formerPlaceGone = false;
        if (node && node->parentId) {
            const auto parent = mirror_->node(*node->parentId);
            formerPlaceGone = !parent || parent->isDeleted() || parent->purged;
        }
        if (formerPlaceGone) {
            body.parentId = kRoot;
            // node is non-null here, since formerPlaceGone is set only after it was found.
            sealFor(body, kRoot, name ? *name : node->name);
        } else if (name) {
            const std::string parent = node && node->parentId ? *node->parentId : kRoot;
            sealFor(body, parent, *name);
        }
    }

    RemoteNode answer;
    try {
        answer = api_->restoreNode(id, body.parentId, body.nameEnc, body.nameTag);
    } catch (const APIError& error) {
        // A request that already named a parent is not retried, so the recursion below ends after
        // one level.
        if (error.reason() != std::optional<std::string>("needs_name") || body.parentId) throw;
        // The service cannot put the node back where it was: bring it back at the top level
        // under its current name.
        sync();
        std::optional<std::string> retryName = name;
        if (!retryName) {
            if (auto row = mirror_->node(id)) retryName = row->name;
        }
        return restore(id, kRoot, retryName);
    }
    auto written = applyOne(answer);
    sync();
    if (auto row = mirror_->node(id)) return std::move(*row);
    return written;
}

LocalNode Engine::restoreAvoidingConflicts(const std::string& id, const std::optional<std::string>& targetId) {
    const auto node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    // Copied before any attempt, so each number is added to the original name, not to an already
    // numbered one.
    const std::string name = node->name;
    std::optional<APIError> firstConflict;
    try {
        return restore(id, targetId, std::nullopt);
    } catch (const APIError& error) {
        if (!error.isConflict()) throw;
        firstConflict = error;
    }
    // Counting starts at 2 because the unnumbered name was the first attempt; a limit of 3 would
    // try numbers 2 and 3.
    for (int attempt = 2; attempt <= maxNameAttempts; ++attempt) {
        try {
            return restore(id, targetId, numbered(name, attempt));
        } catch (const APIError& error) {
            if (!error.isConflict()) throw;
        }
    }
    // Reports the conflict on the node's own name rather than on the last numbered one.
    throw *firstConflict;
}

void Engine::purge(const std::string& id) {
    api_->purgeNode(id);
    sync();
}

void Engine::emptyTrash() {
    for (const auto& root : mirror_->trashRoots()) {
        try {
            api_->purgeNode(root.id);
        } catch (const APIError& error) {
            // A root the service no longer has is already gone: nothing left to purge.
            if (!error.isGone()) throw;
        }
    }
    // One sync covers all the purged roots; an error rethrown above skips it.
    sync();
}

}  // namespace vt

// Share links: the service's link for a share of one file, followed by a fragment that carries
// the file's key and name. Browsers never send a fragment, so neither reaches the service; the
// engine itself sends the service nothing but the file id (and the expiry). The links made on
// this device are kept in the mirror's shares table. Links and keys are never logged and never
// put into an error text.

#include <utility>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"

namespace vt {

namespace {

constexpr const char* folderShareText = "Folders can't be shared with a link yet. Share the files inside it.";

}  // namespace

DriveShareLink Engine::createShareLink(const std::string& nodeId,
                                       const std::optional<std::chrono::system_clock::time_point>& expiresAt) {
    const auto node = mirror_->node(nodeId);
    if (!node) throw EngineError::notFound(nodeId);
    if (node->isFolder) throw EngineError::unsupported(folderShareText);
    const VTCrypto::SymmetricKey fileKey = this->fileKey(*node);
    const std::string keyText = base64URL(fileKey.bytes());

    if (!expiresAt) {
        // A link that still carries the file's present key is handed out again as it is; one
        // made for an earlier key (the file has since been replaced) no longer opens the file.
        if (auto current = mirror_->shareForNode(nodeId)) {
            if (current->link.find("#k=" + keyText + "&") != std::string::npos) return std::move(*current);
            mirror_->removeShare(current->id);
        }
    }

    std::optional<std::int64_t> expiresMs;
    if (expiresAt) {
        // duration_cast cuts toward zero, as the service expects whole milliseconds.
        expiresMs = std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt->time_since_epoch()).count();
    }
    const ShareRecord record = api_->createShare(nodeId, expiresMs);

    DriveShareLink share;
    share.id = record.id;
    share.nodeId = nodeId;
    share.name = node->name;
    share.link = record.url + "#k=" + keyText + "&n=" + base64URL(bytesOf(node->name));
    share.createdAt = record.createdAt;
    share.expiresAt = record.expiresAt;
    mirror_->saveShare(share);
    return share;
}

void Engine::revokeShare(const std::string& shareId) {
    try {
        api_->revokeShare(shareId);
    } catch (const APIError& error) {
        // 404 and 410: the service no longer has the share, which is what was asked for.
        if (!error.isGone()) throw;
    }
    mirror_->removeShare(shareId);
}

}  // namespace vt

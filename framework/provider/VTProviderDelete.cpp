// Deletion for good: a live item goes to the service's trash, one already there is purged.

#include "framework/api/APIError.h"
#include "framework/provider/VTProvider.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

// Whether the system based the deletion on contents the service has since replaced.
bool contentsChangedSince(const LocalNode& node, const std::optional<fp::ItemVersion>& baseVersion) {
    if (!baseVersion || !node.contentId) return false;
    const std::string& base = baseVersion->contentVersion;
    if (!unicode::isValidUtf8(base) || base == "folder") return false;
    return unicode::nfc(base) != unicode::nfc(*node.contentId);
}

}  // namespace

void VTProvider::deleteItem(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& baseVersion,
                            bool recursive) {
    auto engine = this->engine();
    const auto id = VTItem::nodeId(identifier);
    if (!id || *id == DriveMirror::rootId) throw fp::Error::fileProvider(fp::ErrorCode::cannotSynchronize);

    engine->sync();
    const auto node = mirror_->node(*id);
    if (!node || node->purged) return;

    try {
        if (node->deletedAt) {
            engine->purge(*id);
            return;
        }
        if (!node->isFolder && contentsChangedSince(*node, baseVersion)) {
            throw fp::Error::fileProvider(fp::ErrorCode::deletionRejected);
        }
        if (node->isFolder && !recursive && !mirror_->children(*id, false).empty()) {
            throw fp::Error::fileProvider(fp::ErrorCode::directoryNotEmpty);
        }
        engine->trash(*id);
    } catch (const APIError& error) {
        // Someone else removed it meanwhile: what the user asked for has happened.
        if (!error.isGone()) throw;
    }
}

}  // namespace vt

// The custom actions of the file browser's menu, and the pasteboard they copy links to.

#include "framework/provider/VTProvider.h"
#include "platform/fileprovider/Pasteboard.h"

namespace vt {

void VTProvider::perform(const std::string& action, const std::vector<fp::ItemIdentifier>& items) {
    auto engine = this->engine();
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& identifier : items) {
        if (auto id = VTItem::nodeId(identifier)) ids.push_back(std::move(*id));
    }

    if (action == VTActions::keep) {
        for (const auto& id : ids) {
            mirror_->setPinned(id, true);
            requestDownload(id);
        }
        signal();
    } else if (action == VTActions::unkeep) {
        for (const auto& id : ids) mirror_->setPinned(id, false);
        signal();
    } else if (action == VTActions::share) {
        if (ids.empty()) return;
        const auto share = engine->createShareLink(ids.front(), std::nullopt);
        copyToPasteboard(share.link);
        storeNotice("Link copied. Anyone with it can download \u201c" + share.name + "\u201d.");
        signal();
    } else if (action == VTActions::request) {
        if (ids.empty()) return;
        const auto folder = mirror_->node(ids.front());
        if (!folder || !folder->isFolder) return;
        // The engine titles the request with the folder's name as the mirror holds it now.
        const auto request = engine->createRequestLink(folder->id, std::nullopt);
        copyToPasteboard(request.url);
        storeNotice("Request link copied. Files people send land in \u201c" + folder->name + "\u201d.");
    } else if (action == VTActions::unshare) {
        // One after another; the first failure stops the rest and the action reports it.
        for (const auto& id : ids) {
            if (auto share = mirror_->shareForNode(id)) engine->revokeShare(share->id);
        }
        storeNotice("Link turned off.");
        signal();
    } else {
        throw fp::Error::featureUnsupported();
    }
}

void VTProvider::copyToPasteboard(const std::string& link) {
    mirror_->setMeta("lastShareLink", link);
    fp::mainQueue().async([link] {
        auto& board = fp::Pasteboard::general();
        board.clearContents();
        board.setString(link, fp::Pasteboard::stringType);
    });
}

}  // namespace vt

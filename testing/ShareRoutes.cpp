// The open side of share links: what whoever holds a link can read. The owner's routes
// ("v1/shares") live with the account routes; a link names its share by its last path segment.
//
// Rules of this fake: a share works while it is neither revoked nor expired and its file is
// live (not in the trash, not purged); a revoked or expired share answers 410 "gone", an
// unknown one or one whose file is gone 404. The page answers the file's sizes only: its name
// and key travel in the link's fragment, which the service never sees. Content is served as
// stored, whole or as one byte range.

#include "testing/TestService.h"

namespace vt::testing {

namespace {

// The live file behind a share; the caller holds the service's lock.
const RemoteNode& sharedFileLocked(TestService& s, const std::string& shareId) {
    if (s.revokedShares_.count(shareId)) throw ServiceError(410, "gone", "This link was turned off.");
    auto it = s.shares_.find(shareId);
    if (it == s.shares_.end()) throw ServiceError(404, "not_found", "There is no such link.");
    if (it->second.expiresAt && *it->second.expiresAt <= s.nowMs()) throw ServiceError(410, "gone", "This link has expired.");
    auto node = s.nodes_.find(it->second.nodeId);
    if (node == s.nodes_.end() || !s.isLive(node->second) || node->second.isFolder() || !node->second.contentId) {
        throw ServiceError(404, "not_found", "The shared file is gone.");
    }
    return node->second;
}

}  // namespace

void TestService::installShareRoutes() {
    route("GET", "v1/public/shares/:id", Access::open, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        const RemoteNode& node = sharedFileLocked(s, call.param("id"));
        json::Json out = json::Json::object();
        out["id"] = call.param("id");
        out["size"] = node.size;
        out["encSize"] = node.encSize;
        out["pieceSize"] = node.pieceSize;
        return Reply::json(out);
    });

    route("GET", "v1/public/shares/:id/content", Access::open, [](Call& call) {
        TestService& s = call.service;
        std::optional<StoredContent> content;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            const RemoteNode& node = sharedFileLocked(s, call.param("id"));
            auto it = s.contents_.find(*node.contentId);
            if (it == s.contents_.end()) throw ServiceError(404, "not_found", "The shared file is gone.");
            content = it->second;
            auto share = s.shares_.find(call.param("id"));
            share->second.downloads = share->second.downloads.value_or(0) + 1;
        }
        return s.contentReply(call, *content);
    });
}

}  // namespace vt::testing

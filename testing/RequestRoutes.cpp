// File requests: the owner's routes (make, list and revoke request links; list, discard and adopt
// the items received) and the open routes through which anyone holding a link uploads.
//
// Rules of this fake where the service's behaviour is not fixed elsewhere:
// - a request link is "<base URL>r/<request id>"; the open routes take the request id;
// - a request can be made for any live folder (the root included), 404 otherwise;
// - revoking is idempotent and keeps the items already received; revoked or expired requests
//   answer 410 "gone" on the open routes, and 409 "no_keys" while the account has no key record;
// - an upload's content must be exactly the encrypted size of its plaintext size (400
//   "size_mismatch"); the service cannot check the sealed texts and stores them as sent;
// - adopting checks the target folder (404) and the name tag (409 "conflict" with the existing
//   id), then turns the item into a file node holding the item's content and removes the item;
//   the file's modification time is the item's arrival time;
// - discarding removes the item and its content; unknown items answer 404.

#include <algorithm>
#include <tuple>

#include "framework/crypto/DataEncoding.h"
#include "testing/TestService.h"

namespace vt::testing {

namespace {

json::Json requestJson(const TestService& service, const FileRequestState& r) {
    json::Json o = json::Json::object();
    o["id"] = r.id;
    o["url"] = service.baseURL() + "r/" + r.id;
    o["folderId"] = r.folderId;
    if (r.title) o["title"] = *r.title;
    o["createdAt"] = r.createdAt;
    if (r.expiresAt) o["expiresAt"] = *r.expiresAt;
    if (r.revokedAt) o["revokedAt"] = *r.revokedAt;
    o["received"] = r.received;
    return o;
}

std::string nonEmpty(const json::Json& object, std::string_view key) {
    std::string value = body::requireString(object, key);
    if (value.empty()) throw ServiceError(400, "bad_request", std::string(key) + " can't be empty.");
    return value;
}

}  // namespace

std::vector<FileRequestState> TestService::fileRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FileRequestState> out;
    for (const auto& [id, r] : fileRequests_) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::tie(a.createdAt, a.id) < std::tie(b.createdAt, b.id); });
    return out;
}

std::vector<RequestItemState> TestService::requestItems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestItems_;
}

RequestItemState TestService::addRequestItem(const std::string& requestId, std::string encrypted, std::int64_t size,
                                             const std::string& sealedName, const std::string& sealedKey,
                                             const std::string& ephemeralPublicKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fileRequests_.find(requestId);
    if (it == fileRequests_.end()) throw std::runtime_error("test service: no file request " + requestId);
    RequestItemState item;
    item.id = newId("ri-");
    item.requestId = requestId;
    item.folderId = it->second.folderId;
    item.size = size;
    item.encSize = static_cast<std::int64_t>(encrypted.size());
    item.contentId = newId("c-");
    item.sealedName = sealedName;
    item.sealedKey = sealedKey;
    item.ephemeralPublicKey = ephemeralPublicKey;
    item.createdAt = nowMs();
    contents_[item.contentId] = StoredContent(std::move(encrypted));
    ++it->second.received;
    requestItems_.push_back(item);
    return item;
}

void TestService::setRequestItemSealed(const std::string& itemId, const std::string& sealedName, const std::string& sealedKey,
                                       const std::string& ephemeralPublicKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : requestItems_) {
        if (item.id != itemId) continue;
        item.sealedName = sealedName;
        item.sealedKey = sealedKey;
        item.ephemeralPublicKey = ephemeralPublicKey;
        return;
    }
    throw std::runtime_error("test service: no request item " + itemId);
}

void TestService::installRequestRoutes() {
    // ---- the owner's routes ----

    route("POST", "v1/requests", Access::token, [](Call& call) {
        const json::Json in = call.jsonObject();
        const std::string folderId = nonEmpty(in, "folderId");
        const std::optional<std::string> title = body::optionalString(in, "title");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        s.requireLiveFolderLocked(folderId);
        FileRequestState r;
        r.id = s.newId("rq-");
        r.folderId = folderId;
        r.title = title;
        r.createdAt = s.nowMs();
        s.fileRequests_[r.id] = r;
        return Reply::json(requestJson(s, r));
    });

    route("GET", "v1/requests", Access::token, [](Call& call) {
        TestService& s = call.service;
        json::Json list = json::Json::array();
        for (const auto& r : s.fileRequests()) list.push_back(requestJson(s, r));
        json::Json out = json::Json::object();
        out["requests"] = std::move(list);
        return Reply::json(out);
    });

    route("GET", "v1/requests/items", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        json::Json list = json::Json::array();
        for (const auto& item : s.requestItems_) list.push_back(item.toJson());
        json::Json out = json::Json::object();
        out["items"] = std::move(list);
        return Reply::json(out);
    });

    route("DELETE", "v1/requests/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = s.fileRequests_.find(call.param("id"));
        if (it == s.fileRequests_.end()) throw ServiceError(404, "not_found", "That request doesn't exist.");
        if (!it->second.revokedAt) it->second.revokedAt = s.nowMs();
        return Reply::noContent();
    });

    route("DELETE", "v1/requests/items/:id", Access::token, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = std::find_if(s.requestItems_.begin(), s.requestItems_.end(), [&](const auto& i) { return i.id == call.param("id"); });
        if (it == s.requestItems_.end()) throw ServiceError(404, "not_found", "That item doesn't exist.");
        const std::string contentId = it->contentId;
        s.requestItems_.erase(it);
        s.dropContentIfUnusedLocked(contentId);
        return Reply::noContent();
    });

    route("POST", "v1/requests/items/:id/adopt", Access::token, [](Call& call) {
        const json::Json in = call.jsonObject();
        const std::string parentId = nonEmpty(in, "parentId");
        const std::string nameEnc = nonEmpty(in, "nameEnc");
        const std::string nameTag = nonEmpty(in, "nameTag");
        const std::string wrappedKey = nonEmpty(in, "wrappedKey");
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = std::find_if(s.requestItems_.begin(), s.requestItems_.end(), [&](const auto& i) { return i.id == call.param("id"); });
        if (it == s.requestItems_.end()) throw ServiceError(404, "not_found", "That item doesn't exist.");
        s.requireLiveFolderLocked(parentId);
        s.checkNameFreeLocked(parentId, nameTag, "");
        RemoteNode node = s.freshNodeLocked(parentId, "file", nameEnc, nameTag, std::nullopt);
        node.size = it->size;
        node.encSize = it->encSize;
        node.contentId = it->contentId;
        node.wrappedKey = wrappedKey;
        node.mtime = it->createdAt;
        s.requestItems_.erase(it);
        return Reply::json(s.insertNodeLocked(std::move(node)).toJson());
    });

    // ---- the open routes, for whoever holds a request's link ----

    // What an uploader needs: the title to show and the owner's public key to seal to.
    route("GET", "v1/public/requests/:id", Access::open, [](Call& call) {
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = s.fileRequests_.find(call.param("id"));
        if (it == s.fileRequests_.end()) throw ServiceError(404, "not_found", "That request doesn't exist.");
        const FileRequestState& r = it->second;
        if (r.revokedAt || (r.expiresAt && *r.expiresAt <= s.nowMs())) throw ServiceError(410, "gone", "This request is closed.");
        if (!s.keys_) throw ServiceError(409, "no_keys", "The owner can't receive files yet.");
        json::Json out = json::Json::object();
        out["id"] = r.id;
        if (r.title) out["title"] = *r.title;
        out["publicKey"] = s.keys_->publicKey;
        return Reply::json(out);
    });

    // One upload: the encrypted content (base64url) with its plaintext size and the sealed texts.
    route("POST", "v1/public/requests/:id/items", Access::open, [](Call& call) {
        const json::Json in = call.jsonObject();
        const std::int64_t size = body::requireInt(in, "size");
        const std::string sealedName = nonEmpty(in, "sealedName");
        const std::string sealedKey = nonEmpty(in, "sealedKey");
        const std::string ephemeralPublicKey = nonEmpty(in, "ephemeralPublicKey");
        const std::optional<Bytes> content = bytesFromBase64URL(body::requireString(in, "content"));
        if (!content) throw ServiceError(400, "bad_request", "content is not base64url.");
        if (size < 0 || size > (std::int64_t{1} << 40) || static_cast<std::int64_t>(content->size()) != encryptedSize(size)) {
            throw ServiceError(400, "size_mismatch", "The content does not match the size.");
        }
        TestService& s = call.service;
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto it = s.fileRequests_.find(call.param("id"));
        if (it == s.fileRequests_.end()) throw ServiceError(404, "not_found", "That request doesn't exist.");
        FileRequestState& r = it->second;
        if (r.revokedAt || (r.expiresAt && *r.expiresAt <= s.nowMs())) throw ServiceError(410, "gone", "This request is closed.");
        RequestItemState item;
        item.id = s.newId("ri-");
        item.requestId = r.id;
        item.folderId = r.folderId;
        item.size = size;
        item.encSize = static_cast<std::int64_t>(content->size());
        item.contentId = s.newId("c-");
        item.sealedName = sealedName;
        item.sealedKey = sealedKey;
        item.ephemeralPublicKey = ephemeralPublicKey;
        item.createdAt = s.nowMs();
        s.contents_[item.contentId] = StoredContent(toText(*content));
        ++r.received;
        s.requestItems_.push_back(item);
        json::Json out = json::Json::object();
        out["id"] = item.id;
        return Reply::json(out, 201);
    });
}

}  // namespace vt::testing

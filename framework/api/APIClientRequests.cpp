// File requests: upload links for one of the account's folders, and the items that arrive
// through them until the owner adopts them into the drive.

#include "framework/api/APIClient.h"
#include "framework/api/APIClientJson.h"

namespace vt {

FileRequest FileRequest::fromJson(const json::Json& v) {
    FileRequest r;
    r.id = json::requireString(v, "id");
    r.url = json::requireString(v, "url");
    r.folderId = json::requireString(v, "folderId");
    r.title = json::optionalString(v, "title");
    r.createdAt = json::requireInt(v, "createdAt");
    r.expiresAt = json::optionalInt(v, "expiresAt");
    r.revokedAt = json::optionalInt(v, "revokedAt");
    r.received = json::optionalInt(v, "received");
    return r;
}

json::Json FileRequest::toJson() const {
    json::Json o = json::Json::object();
    o["id"] = id;
    o["url"] = url;
    o["folderId"] = folderId;
    json::putOptional(o, "title", title);
    o["createdAt"] = createdAt;
    json::putOptional(o, "expiresAt", expiresAt);
    json::putOptional(o, "revokedAt", revokedAt);
    json::putOptional(o, "received", received);
    return o;
}

RequestItem RequestItem::fromJson(const json::Json& v) {
    RequestItem i;
    i.id = json::requireString(v, "id");
    i.requestId = json::requireString(v, "requestId");
    i.folderId = json::requireString(v, "folderId");
    i.size = json::requireInt(v, "size");
    i.encSize = json::requireInt(v, "encSize");
    i.contentId = json::requireString(v, "contentId");
    i.sealedName = json::requireString(v, "sealedName");
    i.sealedKey = json::requireString(v, "sealedKey");
    i.ephemeralPublicKey = json::requireString(v, "ephemeralPublicKey");
    i.createdAt = json::requireInt(v, "createdAt");
    return i;
}

json::Json RequestItem::toJson() const {
    json::Json o = json::Json::object();
    o["id"] = id;
    o["requestId"] = requestId;
    o["folderId"] = folderId;
    o["size"] = size;
    o["encSize"] = encSize;
    o["contentId"] = contentId;
    o["sealedName"] = sealedName;
    o["sealedKey"] = sealedKey;
    o["ephemeralPublicKey"] = ephemeralPublicKey;
    o["createdAt"] = createdAt;
    return o;
}

namespace {

template <typename T>
std::vector<T> listAnswer(const APIClient& client, std::string_view path, std::string_view key) {
    const net::HttpResponse response = client.send(client.makeRequest("GET", path));
    return records::decodeListAnswer<T>(json::parse(response.body), key);
}

}  // namespace

FileRequest APIClient::createRequest(const std::string& folderId, const std::optional<std::string>& title) const {
    json::Json body = json::Json::object();
    body["folderId"] = folderId;
    if (title) body["title"] = *title;
    return json<FileRequest>("POST", "v1/requests", {}, body);
}

std::vector<FileRequest> APIClient::requests() const { return listAnswer<FileRequest>(*this, "v1/requests", "requests"); }

void APIClient::revokeRequest(const std::string& requestId) const { json<Empty>("DELETE", "v1/requests/" + segment(requestId)); }

std::vector<RequestItem> APIClient::requestItems() const { return listAnswer<RequestItem>(*this, "v1/requests/items", "items"); }

void APIClient::discardRequestItem(const std::string& itemId) const {
    try {
        json<Empty>("DELETE", "v1/requests/items/" + segment(itemId));
    } catch (const APIError& error) {
        // The item is gone already: what the caller wanted has happened.
        if (!error.isNotFound()) throw;
    }
}

RemoteNode APIClient::adoptRequestItem(const std::string& itemId, const std::string& parentId, const std::string& nameEnc,
                                       const std::string& nameTag, const std::string& wrappedKey) const {
    json::Json body = json::Json::object();
    body["parentId"] = parentId;
    body["nameEnc"] = nameEnc;
    body["nameTag"] = nameTag;
    body["wrappedKey"] = wrappedKey;
    return json<RemoteNode>("POST", "v1/requests/items/" + segment(itemId) + "/adopt", {}, body);
}

}  // namespace vt

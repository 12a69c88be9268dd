// File requests: upload links for one of the account's folders, and the items that arrive
// through them until the owner adopts them into the drive.

#include "framework/api/APIClient.h"
#include "framework/api/APIClientJson.h"
#include "framework/api/records/RecordCodec.h"

namespace vt {

// Both directions follow the fields() list in the header, so a member added there is read and
// written here with no further change.
FileRequest FileRequest::fromJson(const json::Json& v) { return records::decodeFields<FileRequest>(v); }

json::Json FileRequest::toJson() const { return records::encodeFields(*this); }

RequestItem RequestItem::fromJson(const json::Json& v) { return records::decodeFields<RequestItem>(v); }

json::Json RequestItem::toJson() const { return records::encodeFields(*this); }

namespace {

// Calls send() itself because json<T> needs a T::fromJson, which a vector lacks. The key,
// "requests" or "items", tells decodeListAnswer which list to read.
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

// Unlike in discardRequestItem, a 404 here reaches the caller as an APIError. segment() runs
// before the call, so an id of "", "." or ".." throws InvalidIdError with nothing sent.
void APIClient::revokeRequest(const std::string& requestId) const { json<Empty>("DELETE", "v1/requests/" + segment(requestId)); }

std::vector<RequestItem> APIClient::requestItems() const { return listAnswer<RequestItem>(*this, "v1/requests/items", "items"); }

void APIClient::discardRequestItem(const std::string& itemId) const {
    try {
        // send() raises a 404 as the APIError caught below. A 410 is rethrown, and NetworkError
        // and InvalidIdError pass by the handler because neither derives from APIError.
        json<Empty>("DELETE", "v1/requests/items/" + segment(itemId));
    } catch (const APIError& error) {
        // The item is gone already: what the caller wanted has happened.
        if (!error.isNotFound()) throw;
    }
}

// The item id travels in the path and the other four values in the body. They are sent as given,
// with no encryption or check here.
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

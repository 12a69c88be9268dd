#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/api/records/AnyCodable.h"
#include "framework/api/records/PayloadRecordTypes.h"
#include "framework/api/records/WireRecordTypes.h"
#include "platform/json/JsonFwd.h"
#include "platform/net/HttpSession.h"

namespace vt {

// An upload link of the account for one of its folders; identity is `id`.
struct FileRequest {
    std::string id;
    std::string url;
    std::string folderId;
    std::optional<std::string> title;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> revokedAt;
    std::optional<std::int64_t> received;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &FileRequest::id),
                                  records::field("url", &FileRequest::url),
                                  records::field("folderId", &FileRequest::folderId),
                                  records::field("title", &FileRequest::title),
                                  records::field("createdAt", &FileRequest::createdAt),
                                  records::field("expiresAt", &FileRequest::expiresAt),
                                  records::field("revokedAt", &FileRequest::revokedAt),
                                  records::field("received", &FileRequest::received));
    }

    static FileRequest fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const FileRequest&) const = default;
};

// One upload received through a file request and not yet adopted: encrypted content on the
// service, its key and name sealed to the account's key pair.
struct RequestItem {
    std::string id;
    std::string requestId;
    std::string folderId;
    std::int64_t size = 0;
    std::int64_t encSize = 0;
    std::string contentId;
    std::string sealedName;
    std::string sealedKey;
    std::string ephemeralPublicKey;
    std::int64_t createdAt = 0;

    static constexpr auto fields() {
        return records::fieldList(records::field("id", &RequestItem::id),
                                  records::field("requestId", &RequestItem::requestId),
                                  records::field("folderId", &RequestItem::folderId),
                                  records::field("size", &RequestItem::size),
                                  records::field("encSize", &RequestItem::encSize),
                                  records::field("contentId", &RequestItem::contentId),
                                  records::field("sealedName", &RequestItem::sealedName),
                                  records::field("sealedKey", &RequestItem::sealedKey),
                                  records::field("ephemeralPublicKey", &RequestItem::ephemeralPublicKey),
                                  records::field("createdAt", &RequestItem::createdAt));
    }

    static RequestItem fromJson(const json::Json& value);
    json::Json toJson() const;
    bool operator==(const RequestItem&) const = default;
};

// The one client of the service's REST API. It builds each request (paths under "v1/", query
// pairs sorted by key, the bearer token, JSON or raw bodies), sends it on the caller's thread and
// turns the answer into a record, an APIError or a NetworkError. It never retries, never waits for
// connectivity and starts no thread; many threads may use one client at once.
class APIClient final {
public:
    using LinkStart = api::LinkStart;
    using LinkStatus = api::LinkStatus;
    using AuthStart = api::AuthStart;
    using AuthResult = api::AuthResult;
    using Me = api::Me;
    using Changes = api::Changes;
    using PartURL = api::PartURL;
    using PartURLs = api::PartURLs;
    using ContentURL = api::ContentURL;
    using ErrorBody = api::ErrorBody;
    using Empty = api::Empty;
    using Query = std::map<std::string, std::string>;  // sorted by key, as the wire wants it
    using HeaderMap = std::map<std::string, std::string>;

    // An inclusive range of byte offsets.
    struct ByteRange {
        std::int64_t first = 0;
        std::int64_t last = 0;
    };

    // Without a session the client makes its own with the service configuration (60 s idle and
    // 3600 s total time-outs, at most 6 connections to the host, no cache).
    explicit APIClient(std::string baseURL, std::optional<std::string> token = std::nullopt,
                       std::shared_ptr<net::HttpSession> session = nullptr);

    const std::string& baseURL() const noexcept { return baseURL_; }
    std::optional<std::string> token() const;
    void setToken(std::optional<std::string> token);
    const std::shared_ptr<net::HttpSession>& session() const noexcept { return session_; }

    // ---- the builder ----

    // One path segment for an id: percent-encoded; "", "." and ".." throw InvalidIdError.
    static std::string segment(std::string_view id);

    net::HttpRequest makeRequest(std::string_view method, std::string_view path, const Query& query = {},
                                 std::optional<std::string> body = std::nullopt, std::optional<std::string> contentType = std::nullopt,
                                 const HeaderMap& headers = {}) const;
    // Sends the request; answers of 400 and above become APIError, an unreachable service
    // NetworkError, no HTTP answer APIError 0 "server_error". Cancellation stays CancellationError.
    net::HttpResponse send(const net::HttpRequest& request) const;

    // One JSON call: encodes the body, sends, decodes the answer as T (T::fromJson); Empty skips the body.
    // Defined in APIClientJson.h, which only the client's own sources include.
    template <typename T>
    T json(std::string_view method, std::string_view path, const Query& query = {}, const std::optional<json::Json>& body = std::nullopt) const;

    // The platform's short text for an HTTP status.
    static std::string statusText(std::int64_t status);

    // ---- changes, nodes and trash ----
    Changes changes(std::int64_t since, std::int64_t limit) const;
    RemoteNode createFolder(const std::optional<std::string>& id, const std::string& parentId, const std::string& nameEnc,
                            const std::string& nameTag, std::int64_t mtime) const;
    RemoteNode updateNode(const std::string& id, const std::optional<std::string>& parentId, const std::optional<std::string>& nameEnc,
                          const std::optional<std::string>& nameTag, const std::optional<std::int64_t>& mtime, bool replace) const;
    RemoteNode deleteNode(const std::string& id) const;
    void purgeNode(const std::string& id) const;
    RemoteNode restoreNode(const std::string& id, const std::optional<std::string>& parentId, const std::optional<std::string>& nameEnc,
                           const std::optional<std::string>& nameTag) const;
    std::vector<RemoteNode> trash() const;

    // ---- uploads and content ----
    UploadSession startUpload(const std::optional<std::string>& nodeId, const std::string& parentId, const std::string& nameEnc,
                              const std::string& nameTag, std::int64_t size, const std::string& wrappedKey, std::int64_t mtime,
                              bool replace) const;
    UploadSession uploadStatus(const std::string& uploadId) const;
    // The part's bytes are sent from the caller's memory, not copied.
    UploadPart uploadPart(const std::string& uploadId, std::int64_t n, std::string_view data) const;
    RemoteNode completeUpload(const std::string& uploadId, const std::optional<std::string>& nameEnc,
                              const std::optional<std::string>& nameTag) const;
    void abortUpload(const std::string& uploadId) const;
    PartURLs partURLs(const std::string& uploadId, const std::vector<std::int64_t>& parts) const;
    void recordParts(const std::string& uploadId, const std::vector<UploadPart>& parts) const;
    ContentURL contentURL(const std::string& contentId) const;
    // The answer body as it came (its length is the caller's to check). A ranged read accepts at
    // most the range's length; a whole read at most the session's limit.
    std::string content(const std::string& contentId, const std::optional<ByteRange>& range) const;
    // As content(), writing into the caller's buffer; returns the number of bytes written. A body
    // longer than the buffer fails as a transport error.
    // contentRange, when given, receives the answer's Content-Range header.
    std::size_t contentInto(const std::string& contentId, const std::optional<ByteRange>& range, char* buffer, std::size_t capacity,
                            std::optional<std::string>* contentRange = nullptr) const;

    // ---- sign-in, account, devices, keys, shares, plans and billing ----
    LinkStart startLink(const std::string& deviceName, const std::string& platform) const;
    LinkStatus linkStatus(const std::string& session) const;
    AuthStart authStart(const std::string& email) const;
    AuthResult authVerify(const std::string& challengeId, const std::string& code, const std::string& deviceName,
                          const std::string& platform) const;
    Me me() const;
    void signOut() const;
    std::vector<Device> devices() const;
    void revokeDevice(const std::string& deviceId) const;
    // None when the account has no key record yet (404).
    std::optional<KeysRecord> keys() const;
    KeysRecord putKeys(const KeysRecord& record) const;
    ShareRecord createShare(const std::string& nodeId, const std::optional<std::int64_t>& expiresAt) const;
    std::vector<ShareRecord> shares() const;
    void revokeShare(const std::string& shareId) const;
    std::vector<Plan> plans() const;
    // The checkout link; APIError 0 "bad_url" when the service's text is not an http(s) URL.
    std::string checkout(const std::string& planId, const std::string& interval) const;
    BillingInfo billing() const;

    // ---- file requests ----
    // The title is sent only when given (an empty one included).
    FileRequest createRequest(const std::string& folderId, const std::optional<std::string>& title) const;
    std::vector<FileRequest> requests() const;
    void revokeRequest(const std::string& requestId) const;
    std::vector<RequestItem> requestItems() const;
    // An item the service no longer has (404) counts as discarded.
    void discardRequestItem(const std::string& itemId) const;
    RemoteNode adoptRequestItem(const std::string& itemId, const std::string& parentId, const std::string& nameEnc,
                                const std::string& nameTag, const std::string& wrappedKey) const;

private:
    net::HttpResponse sendJson(std::string_view method, std::string_view path, const Query& query,
                               const std::optional<json::Json>& body) const;

    std::string baseURL_;
    std::shared_ptr<net::HttpSession> session_;
    mutable std::mutex tokenMutex_;
    std::optional<std::string> token_;
};

}  // namespace vt

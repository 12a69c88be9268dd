#pragma once

// The loopback test service: an in-memory fake of the drive service's REST API and of the storage
// it signs URLs for, served by cpp-httplib on 127.0.0.1 with an ephemeral port. Tests start one
// per test (it is cheap), talk to it through the real client, then read its journal and model.
//
// The routes live in one file per area (TreeRoutes.cpp, UploadRoutes.cpp, StorageRoutes.cpp,
// AccountRoutes.cpp); each adds its routes with route() from install<Area>Routes(). The model below
// is shared by all of them and guarded by one mutex (mutex_); content bytes are kept as shared,
// immutable segments so that serving them never holds the lock or copies them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/api/APIClient.h"
#include "framework/api/records/PayloadRecords.h"
#include "framework/api/records/WireRecords.h"
#include "platform/json/Json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vt::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct JournalEntry {
    std::string method;
    std::string path;                   // as sent, still percent-encoded, without the query
    std::vector<std::string> segments;  // the path's segments after the prefix, decoded one by one
    std::string query;                  // as sent, without "?"
    std::vector<std::pair<std::string, std::string>> queryPairs;  // decoded, in the order sent
    Headers headers;
    std::string body;           // the body (only its first bytes when the service keeps bodies short)
    std::size_t bodySize = 0;   // the whole body's length
    int status = 0;             // the status answered; 0 when the connection was dropped

    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return header(name).has_value(); }
    // The body as JSON; throws json::DecodeError when it is not.
    json::Json json() const;
};

// What an injected fault does to a request that matches its rule.
struct Fault {
    enum class Kind {
        none,          // only the delay; then the request is served normally
        status,        // answer with this status and body instead of serving the request
        drop,          // close the connection without any answer (the client's HTTP stack resends
                       // once by itself when this happens on a reused connection: use times >= 2)
        notHTTP,       // answer with bytes that are not HTTP, then close
        truncate,      // serve the request, but with a complete answer whose body lacks its last bytes
        cutOff,        // serve the request, but end the connection halfway through the body
        ignoreRange,   // (ranged reads) answer 200 with the whole content, as a server that ignores Range
        shiftRange,    // (ranged reads) answer 206 with as many bytes as asked, but `shift` bytes further on
                       // (or back, where further would pass the end), with a Content-Range that says so
    };
    Kind kind = Kind::none;
    int status = 0;
    std::string body;
    std::string contentType = "application/json";
    std::size_t withheld = 1;            // bytes missing from a truncated body
    std::uint64_t shift = 0;             // how far a shifted range moves
    std::chrono::milliseconds delay{0};  // waited before anything else

    static Fault withStatus(int status, std::string body = {}, std::string contentType = "application/json");
    // A status with the service's JSON error body; absent fields are left out.
    static Fault error(int status, std::string code, std::string message = {}, std::optional<std::string> existingId = {},
                       std::optional<std::string> reason = {});
    static Fault dropConnection();
    static Fault notHTTP();
    static Fault truncated(std::size_t withheldBytes = 1);
    static Fault cutOff();
    static Fault ignoringRange();
    static Fault shiftedRange(std::uint64_t shift);
    static Fault delayed(std::chrono::milliseconds delay);
};

// A failure answered by a route: the status and the service's JSON error body.
struct ServiceError : std::runtime_error {
    int status;
    std::string code;
    std::optional<std::string> existingId;
    std::optional<std::string> reason;
    ServiceError(int status, std::string code, std::string message, std::optional<std::string> existingId = {},
                 std::optional<std::string> reason = {})
        : std::runtime_error(std::move(message)), status(status), code(std::move(code)), existingId(std::move(existingId)),
          reason(std::move(reason)) {}
};

// Encrypted content as stored: immutable segments (the parts it was uploaded in), never copied.
class StoredContent {
public:
    StoredContent() = default;
    explicit StoredContent(std::string bytes);
    explicit StoredContent(std::vector<std::shared_ptr<const std::string>> segments);

    std::uint64_t size() const { return size_; }
    // Calls write(pointer, length) for the pieces of [offset, offset + length); false when the
    // range is out of bounds or write returned false.
    bool forEach(std::uint64_t offset, std::uint64_t length, const std::function<bool(const char*, std::size_t)>& write) const;
    std::string read(std::uint64_t offset, std::uint64_t length) const;
    std::string all() const { return read(0, size_); }

private:
    std::vector<std::shared_ptr<const std::string>> segments_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t size_ = 0;
};

// One multipart upload session.
struct UploadState {
    std::string uploadId;
    std::string contentId;
    std::string parentId;
    std::string nameEnc;
    std::string nameTag;
    std::int64_t size = 0;
    std::int64_t encSize = 0;
    std::int64_t pieceSize = 0;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::string wrappedKey;
    std::int64_t mtime = 0;
    std::optional<std::string> nodeId;
    bool replace = false;
    bool expired = false;
    struct Part {
        std::shared_ptr<const std::string> bytes;
        std::string etag;
    };
    std::map<std::int64_t, Part> parts;                // sent through the service
    std::map<std::int64_t, UploadPart> reported;       // reported as stored straight into storage

    // Expected encrypted length of part n (1-based); 0 when n is out of range.
    std::int64_t partLength(std::int64_t n) const;
};

// One file request: an upload link for one of the account's folders (RequestRoutes.cpp).
struct FileRequestState {
    std::string id;
    std::string folderId;
    std::optional<std::string> title;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> revokedAt;
    std::int64_t received = 0;
};

// One upload received through a file request and not yet adopted or discarded: the service
// keeps exactly what it hands out.
using RequestItemState = RequestItem;

class TestService {
public:
    struct Options {
        // Path under which the API is served ("/api" serves "/api/v1/..."); storage is always at "/storage".
        std::string pathPrefix;
        // The seeded device's bearer token; a random one when empty.
        std::string token;
        // Keep at most this many bytes of each request body in the journal.
        std::size_t journalBodyLimit = 1 << 20;
        // Most worker threads, made as connections come; each open connection holds one.
        int threads = 128;
        // The loopback port to listen on; 0 takes an ephemeral one.
        int port = 0;
        // Most journal entries kept (the oldest go first); 0 keeps them all.
        std::size_t journalCapacity = 0;
    };

    TestService();
    explicit TestService(Options options);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // "http://127.0.0.1:<port><prefix>/", the server URL a client is built with.
    std::string baseURL() const;
    // "http://127.0.0.1:<port>", without the API prefix.
    std::string origin() const;
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& deviceId() const { return deviceId_; }

    // ---- journal ----
    std::vector<JournalEntry> journal() const;
    // The requests with this method whose path (after the prefix, decoded) starts with the given text.
    std::vector<JournalEntry> requests(std::string_view method, std::string_view pathStart = "") const;
    void clearJournal();
    // Requests that have arrived so far, answered or not (the journal holds answered ones only).
    std::size_t arrivals() const { return arrivals_.load(); }
    // Waits until at least n requests have arrived; false after the time limit.
    bool waitForArrivals(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Requests with this method (empty: any) whose raw path after the prefix fully matches the
    // regular expression that have arrived since the journal was last cleared, answered or not.
    std::size_t arrivals(std::string_view method, const std::string& pathPattern) const;
    // Waits until at least n such requests have arrived; false after the time limit.
    bool waitForArrivals(std::string_view method, const std::string& pathPattern, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // ---- faults ----
    // Applies the fault to the next `times` requests whose method matches (empty: any) and whose raw
    // path after the prefix fully matches the regular expression; times 0 means every request.
    // Rules are tried in the order added; a used-up rule is removed. With `after` > 0 the rule
    // first lets that many matching requests through untouched (to the rules after it), so
    // after = N - 1 makes the Nth matching request fail.
    void addFault(std::string method, std::string pathPattern, Fault fault, int times = 1, int after = 0);
    void clearFaults();

    // ---- switches ----
    void setDirectUploads(bool offered);  // part-URL requests answer 501 when off
    void setDirectReads(bool offered);    // content-URL requests answer 501 when off
    void setPiecesPerPart(std::int64_t pieces);  // the part size of new upload sessions
    void setSignedURLLifetime(std::chrono::milliseconds lifetime);
    // When on, opening an upload session for a new file under a name its folder already holds
    // answers 409 "conflict" with the holder's id, as completing it would; off, only the
    // completion looks at the name.
    void setNamesCheckedAtUploadStart(bool checked);
    // The next `count` upload sessions to be sent a part (or asked for part URLs) expire right
    // then, as sessions the service discarded do: that call and every later one of theirs answer
    // 410 "expired".
    void expireSessionsAtTheirFirstPart(int count);

    // ---- the tree, and "another device" changing it behind the client's back ----
    static constexpr std::int64_t pieceSize = 1048576;
    static constexpr std::int64_t encPieceSize = 1048592;
    static std::int64_t encryptedSize(std::int64_t size);

    std::optional<RemoteNode> node(const std::string& id) const;
    std::vector<RemoteNode> nodes() const;
    std::int64_t latestSeq() const;
    RemoteNode addFolder(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag,
                         std::optional<std::string> id = {});
    // A file whose encrypted content is given as stored; size is its plaintext size.
    RemoteNode addFile(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag, std::string encrypted,
                       std::int64_t size, std::string wrappedKey, std::optional<std::string> id = {});
    RemoteNode renameNode(const std::string& id, const std::string& nameEnc, const std::string& nameTag);
    RemoteNode moveNode(const std::string& id, const std::string& parentId, const std::string& nameEnc, const std::string& nameTag);
    RemoteNode setModified(const std::string& id, std::int64_t mtime);
    RemoteNode trashNode(const std::string& id);
    RemoteNode restoreNode(const std::string& id);
    void purgeNode(const std::string& id);
    // A new version of a file's content.
    RemoteNode putContent(const std::string& id, std::string encrypted, std::int64_t size, std::string wrappedKey);
    std::optional<StoredContent> content(const std::string& contentId) const;

    // ---- uploads ----
    std::optional<UploadState> upload(const std::string& uploadId) const;
    std::vector<std::string> uploadIds() const;
    // The session answers 410 from now on.
    void expireUpload(const std::string& uploadId);
    // Parts stored straight into storage for an upload, by number.
    std::map<std::int64_t, std::string> storedPartETags(const std::string& uploadId) const;

    // Loads a tree and account state: {"nodes": [RemoteNode...] (parents before children; "root"
    // replaces the root's name), "contents": {contentId: standard base64}, "keys": KeysRecord,
    // "account": Account}. Every key is optional. Throws json::DecodeError on malformed input.
    void seed(const json::Json& document);

    // ---- account ----
    Account account() const;
    void setAccount(const Account& account);  // usedBytes is always computed from the tree
    std::vector<Device> devices() const;
    // A further signed-in device; returns its token.
    std::string addDevice(const std::string& name, const std::string& platform);
    std::optional<KeysRecord> keys() const;
    void setKeys(std::optional<KeysRecord> keys);
    std::vector<ShareRecord> shares() const;
    void setPlans(std::vector<Plan> plans);
    void setBilling(BillingInfo billing);
    // The checkout link answered; "" makes the answer an empty text.
    void setCheckoutURL(std::string url);
    // Grants a pending link sign-in to a new device.
    void approveLink(const std::string& session);
    // The code that every sign-in challenge accepts.
    static constexpr const char* signInCode = "123456";

    // ---- file requests (RequestRoutes.cpp) ----
    // Anyone holding a request's link may upload through the open routes "v1/public/requests/...".
    std::vector<FileRequestState> fileRequests() const;
    std::vector<RequestItemState> requestItems() const;
    // An item as an uploader leaves it, stored directly: the encrypted content and the sealed texts as given.
    RequestItemState addRequestItem(const std::string& requestId, std::string encrypted, std::int64_t size, const std::string& sealedName,
                                    const std::string& sealedKey, const std::string& ephemeralPublicKey);
    // Replaces the sealed texts of a waiting item, as damage in transit or at rest would.
    void setRequestItemSealed(const std::string& itemId, const std::string& sealedName, const std::string& sealedKey,
                              const std::string& ephemeralPublicKey);

    // ---- for route files ----
    struct Call;
    struct Reply;
    using Handler = std::function<Reply(Call&)>;
    enum class Access { token, open, signedURL };

protected:
    // Route templates are paths of literal segments and ":name" captures, e.g. "v1/nodes/:id/restore".
    void route(std::string method, std::string pathTemplate, Access access, Handler handler);

private:
    void installTreeRoutes();
    void installUploadRoutes();
    void installStorageRoutes();
    void installAccountRoutes();
    void installShareRoutes();
    void installRequestRoutes();

    void start();
    // Journal, faults, route, answer: each step in its own file (TestServiceFaults.cpp,
    // TestServiceRouter.cpp); the model (TestServiceModel.cpp) knows nothing of HTTP.
    void dispatch(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);
    void waitOrStop(std::chrono::milliseconds delay);
    struct Incoming;
    Incoming receive(const httplib::Request& request, const httplib::ContentReader* reader);
    std::optional<Fault> takeFault(const std::string& method, const std::string& routedPath);
    void record(JournalEntry entry, int status);
    Reply answer(const httplib::Request& request, Incoming& incoming);
    void writeReply(const httplib::Request& request, httplib::Response& response, Reply& reply, const std::optional<Fault>& fault) const;

public:
    // ---- model helpers for the route files; the caller holds mutex_ ----
    std::string newId(std::string_view prefix);
    std::int64_t nowMs() const;
    RemoteNode& requireNodeLocked(const std::string& id);          // 404 unless present and not purged
    RemoteNode& requireLiveFolderLocked(const std::string& id);    // 404 unless a live folder
    bool isLive(const RemoteNode& node) const { return !node.deletedAt && !node.purged; }
    std::optional<std::string> nameTakenLocked(const std::string& parentId, const std::string& nameTag,
                                               const std::string& exceptId) const;
    void checkNameFreeLocked(const std::string& parentId, const std::string& nameTag, const std::string& exceptId) const;
    bool isInsideLocked(const std::string& id, const std::string& ancestorId) const;
    // A new live child of parentId at version 1, made now; the caller adds what its kind needs.
    RemoteNode freshNodeLocked(const std::string& parentId, const char* type, const std::string& nameEnc,
                               const std::string& nameTag, const std::optional<std::string>& id);
    RemoteNode& insertNodeLocked(RemoteNode node);
    // Gives the node (one held in nodes_) the next sequence number and brings the tree's indexes
    // up to date with it. Every change to a node ends here, before anything reads the indexes.
    void touchLocked(RemoteNode& node);
    void reparentLocked(RemoteNode& node, const std::string& parentId);
    void trashLocked(const std::string& id, std::int64_t when);
    void restoreLocked(const std::string& id);
    void purgeLocked(const std::string& id);
    std::vector<std::string> childrenLocked(const std::string& id) const;
    void dropContentIfUnusedLocked(const std::string& contentId);
    std::int64_t usedBytesLocked() const { return usedBytes_; }
    // Stored content, whole (200) or the one byte range the request asks for (206); 416 outside it.
    Reply contentReply(const Call& call, const StoredContent& content) const;
    std::string signPath(const std::string& path, std::int64_t expiresAt) const;
    bool checkSignature(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const;

    mutable std::mutex mutex_;
    // Tree. Nodes are never erased (purging only marks them), so pointers to them stay valid.
    std::map<std::string, RemoteNode> nodes_;
    // The indexes that keep each request to the size of what it touches rather than of the
    // account. touchLocked keeps all but children_ from what each node was at its latest change;
    // children_ follows insertNodeLocked and reparentLocked.
    using NameKey = std::tuple<std::string, std::string, std::string>;  // parent id, name tag, node id
    struct FeedEntry {
        RemoteNode* node = nullptr;
        std::optional<std::set<NameKey>::iterator> liveName;               // live and inside a folder
        std::pair<const std::string, std::int64_t>* contentUse = nullptr;  // its content, unless purged
        std::int64_t usedBytes = 0;                                        // what it adds to the account's usage
    };
    std::map<std::int64_t, FeedEntry> bySeq_;  // the change feed: every node once, at its latest change
    std::unordered_map<std::string, std::set<std::string>> children_;  // every child, in the trash or not
    std::set<NameKey> liveNames_;  // live children by folder and tag; where a tag is taken twice, the least id first
    std::map<std::int64_t, const RemoteNode*> trash_;  // in the trash and not purged, by sequence number
    std::unordered_map<std::string, std::int64_t> contentUses_;  // content id -> nodes not purged that hold it
    std::int64_t usedBytes_ = 0;  // the sizes of the files not purged
    std::int64_t seq_ = 0;
    std::map<std::string, StoredContent> contents_;
    // Uploads and storage.
    std::map<std::string, UploadState> uploads_;
    std::map<std::string, std::map<std::int64_t, UploadState::Part>> storage_;  // by upload id, then part number
    std::int64_t piecesPerPart_ = 8;
    int sessionsToExpire_ = 0;
    bool directUploads_ = true;
    bool directReads_ = true;
    bool namesCheckedAtUploadStart_ = false;
    std::chrono::milliseconds urlLifetime_{3600000};
    // Account.
    Account account_;
    std::map<std::string, Device> devices_;
    std::map<std::string, std::string> tokens_;  // token -> device id
    std::optional<KeysRecord> keys_;
    std::map<std::string, ShareRecord> shares_;
    std::set<std::string> revokedShares_;
    std::vector<Plan> plans_;
    BillingInfo billing_;
    std::string checkoutURL_;
    struct LinkSession {
        std::string deviceName;
        std::string platform;
        std::int64_t expiresAt = 0;
        std::optional<std::string> token;
        std::optional<std::string> deviceId;
    };
    std::map<std::string, LinkSession> links_;
    std::map<std::string, std::string> challenges_;  // challenge id -> e-mail
    // File requests, and the items received through them in arrival order (RequestRoutes.cpp).
    std::map<std::string, FileRequestState> fileRequests_;
    std::vector<RequestItemState> requestItems_;

private:
    Options options_;
    std::string token_;
    std::string deviceId_;
    std::string secret_;
    std::mutex randomMutex_;
    std::mt19937_64 random_;

    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Access access;
        Handler handler;
    };
    std::vector<Route> routes_;

    // A compiled path pattern; kept out of this header, which every test includes.
    struct FaultPattern;
    struct FaultRule {
        std::string method;
        std::shared_ptr<const FaultPattern> pattern;
        Fault fault;
        int remaining;  // 0: always
        int passing = 0;  // matching requests still to let through before the fault applies
    };
    mutable std::mutex faultMutex_;
    std::vector<FaultRule> faults_;

    mutable std::mutex journalMutex_;
    std::deque<JournalEntry> journal_;  // the oldest go from the front once the capacity is reached
    std::atomic<std::size_t> arrivals_{0};
    // Method and raw routed path of every request in arrival order (under journalMutex_).
    std::vector<std::pair<std::string, std::string>> arrivalLog_;
    std::uint64_t arrivalLogClears_ = 0;  // under journalMutex_: a waiter that scanned part of the log starts again

    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// What a route handler is given.
struct TestService::Call {
    TestService& service;
    const httplib::Request& request;
    std::string method;
    std::vector<std::string> segments;
    std::map<std::string, std::string> params;  // the ":name" captures, decoded
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    std::string deviceId;  // the token's device, for routes that need a token

    const std::string& param(const std::string& name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
    // The body as a JSON object; 400 "bad_request" otherwise.
    json::Json jsonObject() const;
};

// What a route handler answers.
struct TestService::Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // Raw content instead of body: bytes [offset, offset + length) of the stored content.
    std::optional<StoredContent> content;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Headers headers;

    static Reply json(const json::Json& value, int status = 200);
    static Reply noContent();
    static Reply error(const ServiceError& error);
};

// Reads of JSON request bodies that answer 400 "bad_request" instead of throwing decode errors.
namespace body {
std::string requireString(const json::Json& object, std::string_view key);
std::optional<std::string> optionalString(const json::Json& object, std::string_view key);
std::int64_t requireInt(const json::Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const json::Json& object, std::string_view key);
std::optional<bool> optionalBool(const json::Json& object, std::string_view key);
}  // namespace body

}  // namespace vt::testing

/*
 * Turns calls on the drive service into HTTP requests, and its answers into records or exceptions.
 * A method builds a path and, where needed, a JSON body; makeRequest adds the base URL, query,
 * token and default timeout, and send runs the request on the session and maps failures to
 * NetworkError or APIError. contentInto talks to the session itself, because the answer goes into
 * the caller's buffer, but applies the same error mapping. The token is the state that changes
 * after construction; a mutex guards it and it is read anew for each request built. Uploads have
 * an order: startUpload, then the parts, then completeUpload or abortUpload.
 */
#include "framework/api/APIClient.h"
#include "framework/api/APIClientJson.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "framework/api/WebURL.h"
#include "framework/api/records/ChangesPage.h"
#include "platform/Error.h"

namespace vt {

namespace {

// makeRequest sets the 60 seconds; uploadPart and contentRequest replace it with their longer
// limits once the request is built, since they move file content rather than short JSON.
constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::chrono::seconds kPartUploadTimeout{600};
constexpr std::chrono::seconds kRangedReadTimeout{300};

json::Json object() { return json::Json::object(); }

// Fetches a list that the service wraps in an object, for example the array under "nodes" for the
// trash. An error status throws in send, so only a successful body reaches the decoder.
template <typename T>
std::vector<T> listAnswer(const APIClient& client, std::string_view path, std::string_view key) {
    const net::HttpRequest request = client.makeRequest("GET", path);
    const net::HttpResponse response = client.send(request);
    return records::decodeListAnswer<T>(json::parse(response.body), key);
}

// The service's error bodies are a few short fields; a longer body is not one of them and is
// neither decoded nor kept.
constexpr std::size_t maxErrorBodyBytes = 64 * 1024;

// The one mapping of error answers: the service's error body when there is one, else the status.
[[noreturn]] void throwForStatus(const net::HttpResponse& response) {
    // Stays empty when the body is too long or is not JSON of the expected form; everything below
    // has to work without it.
    std::optional<api::ErrorBody> errorBody;
    try {
        if (response.body.size() <= maxErrorBodyBytes) errorBody = api::ErrorBody::fromJson(json::parse(response.body));
    } catch (const json::DecodeError&) {
        // Not an error body: the status speaks for itself.
    }
    const std::int64_t status = response.status;
    // Code and message fall back separately. A 404 with an HTML page gives "http_404" and "Not
    // Found"; an error body with a code but no message keeps its code and takes only the text from
    // the status.
    std::string code = errorBody && errorBody->error ? *errorBody->error : "http_" + std::to_string(status);
    std::string message = errorBody && errorBody->message ? *errorBody->message : APIClient::statusText(status);
    throw APIError(status, std::move(code), std::move(message), errorBody ? errorBody->existingId : std::nullopt,
                   errorBody ? errorBody->reason : std::nullopt);
}

// Called from a catch block: an unreachable service becomes NetworkError, an answer that is not
// HTTP APIError 0; every other transport failure goes on as it is.
[[noreturn]] void rethrowTransport(const net::TransportError& error) {
    // A bare throw at the end passes on the exception being handled with its own type intact.
    // Outside a catch block it would end the program through std::terminate.
    if (error.isOffline()) throw NetworkError::offline();
    if (error.failure() == net::TransportFailure::notHTTP) throw APIError(0, "server_error", "No response.");
    throw;
}

}  // namespace

// A null session makes the client create its own; passing one lets several clients share it. The
// token needs no lock here, as no other thread can know the object yet.
APIClient::APIClient(std::string baseURL, std::optional<std::string> token, std::shared_ptr<net::HttpSession> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)), token_(std::move(token)) {
    if (!session_) session_ = std::make_shared<net::HttpSession>(net::SessionConfiguration::service());
}

// Returns a copy made under the lock: a reference could be left pointing at a string that setToken
// is replacing on another thread.
std::optional<std::string> APIClient::token() const {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    return token_;
}

// Affects requests built from now on. One already built carries the old token in its header.
void APIClient::setToken(std::optional<std::string> token) {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    token_ = std::move(token);
}

// Makes an id fit to stand as one path segment. Percent-encoding leaves dots as they are, so "."
// and ".." would be resolved as path steps, and an empty id would turn "v1/nodes/" plus id into
// the address of the collection; all three are refused before anything is sent.
std::string APIClient::segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") throw InvalidIdError();
    return net::percentEncodeSegment(id);
}

// Only builds the request, so callers can still change its timeout, body or headers before
// sending. The path is appended as it stands: ids in it must have gone through segment(), and it
// must not begin with a slash, because the base always ends in one here.
net::HttpRequest APIClient::makeRequest(std::string_view method, std::string_view path, const Query& query, std::optional<std::string> body,
                                        std::optional<std::string> contentType, const HeaderMap& headers) const {
    net::HttpRequest request;
    request.method = std::string(method);

    // The base's own query or fragment would end up in the middle of the new URL: leave them out.
    std::string url = baseURL_.substr(0, baseURL_.find_first_of("?#"));
    // A base of "/api?x=1" has become "/api" and now becomes "/api/", so "v1/me" gives
    // "/api/v1/me". Without the slash the two would run together.
    if (url.empty() || url.back() != '/') url.push_back('/');
    url.append(path);
    // changes(5, 1000) gives "?limit=1000&since=5": the first pair is led by a question mark, the
    // later ones by an ampersand.
    if (!query.empty()) {
        char separator = '?';
        for (const auto& [name, value] : query) {  // std::map: ascending byte order of the keys
            url.push_back(separator);
            url += net::percentEncodeQuery(name);
            url.push_back('=');
            url += net::percentEncodeQuery(value);
            separator = '&';
        }
    }
    request.url = std::move(url);
    request.timeout = kRequestTimeout;
    // The token is fetched once, so the test and the header use the same value even if another
    // thread changes it in between. With no token the header is left out.
    if (auto bearer = token()) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    // A content type without a body is ignored.
    if (body) {
        request.body = std::move(*body);
        if (contentType) request.headers.emplace_back("Content-Type", *contentType);
    }
    for (const auto& [name, value] : headers) request.setHeader(name, value);
    return request;
}

// The message for an error answer that brings none of its own. A code missing from the table falls
// back to its class: 418 gives "Client Error", 599 "Server Error" and 302 "HTTP Status 302".
std::string APIClient::statusText(std::int64_t status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
    }
    if (status >= 500 && status < 600) return "Server Error";
    if (status >= 400 && status < 500) return "Client Error";
    return "HTTP Status " + std::to_string(status);
}

// Callers get a response only for a status below 400; from 400 up it becomes an APIError, and
// transport failures leave as exceptions too. A 3xx answer that the session hands back is returned
// like a success.
net::HttpResponse APIClient::send(const net::HttpRequest& request) const {
    net::HttpResponse response;
    try {
        response = session_->send(request);
    } catch (const net::TransportError& error) {
        // Does not return, so below this point response has been filled by the session.
        rethrowTransport(error);
    }
    if (response.status >= 400) throwForStatus(response);
    return response;
}

// Sends a body only when one is given, and marks it as JSON.
net::HttpResponse APIClient::sendJson(std::string_view method, std::string_view path, const Query& query,
                                      const std::optional<json::Json>& body) const {
    std::optional<std::string> text;
    if (body) text = json::compactText(*body);
    // Testing text beside std::move(text) is sound in either order of evaluation: an optional that
    // has been moved from still counts as holding a value.
    return send(makeRequest(method, path, query, std::move(text), text ? std::optional<std::string>("application/json") : std::nullopt));
}

// ---- changes, nodes and trash ----

APIClient::Changes APIClient::changes(std::int64_t since, std::int64_t limit) const {
    // A page holds up to a thousand nodes: decoded as it is read, never built as a tree first.
    const net::HttpResponse response =
        sendJson("GET", "v1/changes", {{"since", std::to_string(since)}, {"limit", std::to_string(limit)}}, std::nullopt);
    return api::decodeChangesPage(response.body);
}

// The name arrives already encrypted, with its tag computed by the caller; nothing is encrypted
// here. Without an id the field is left out of the body altogether.
RemoteNode APIClient::createFolder(const std::optional<std::string>& id, const std::string& parentId, const std::string& nameEnc,
                                   const std::string& nameTag, std::int64_t mtime) const {
    AnyCodableMap body{{"parentId", AnyCodable::s(parentId)},
                       {"type", AnyCodable::s("folder")},
                       {"nameEnc", AnyCodable::s(nameEnc)},
                       {"nameTag", AnyCodable::s(nameTag)},
                       {"mtime", AnyCodable::i(mtime)}};
    if (id) body["id"] = AnyCodable::s(*id);
    return json<RemoteNode>("POST", "v1/nodes", {}, vt::toJson(body));
}

// Sends only the fields that are given, so an absent value means "not mentioned" and differs from
// an empty string. The upload benchmark computes nameTag from the parent id and the name together,
// so a caller that changes either needs a matching new tag.
RemoteNode APIClient::updateNode(const std::string& id, const std::optional<std::string>& parentId, const std::optional<std::string>& nameEnc,
                                 const std::optional<std::string>& nameTag, const std::optional<std::int64_t>& mtime, bool replace) const {
    // Built first, so a bad id throws before any work on the body.
    const std::string path = "v1/nodes/" + segment(id);
    AnyCodableMap body;
    if (parentId) body["parentId"] = AnyCodable::s(*parentId);
    if (nameEnc) body["nameEnc"] = AnyCodable::s(*nameEnc);
    if (nameTag) body["nameTag"] = AnyCodable::s(*nameTag);
    if (mtime) body["mtime"] = AnyCodable::i(*mtime);
    if (replace) body["replace"] = AnyCodable::b(true);
    return json<RemoteNode>("PATCH", path, {}, vt::toJson(body));
}

RemoteNode APIClient::deleteNode(const std::string& id) const { return json<RemoteNode>("DELETE", "v1/nodes/" + segment(id)); }

// The same DELETE as deleteNode, told apart only by purge=1 in the query. deleteNode gets the
// node's record back, while this call returns nothing; the benchmark's cleanup calls deleteNode
// first and then this.
void APIClient::purgeNode(const std::string& id) const { json<Empty>("DELETE", "v1/nodes/" + segment(id), {{"purge", "1"}}); }

// A parent or a name can be sent along, for a node that should come back in another folder or
// under another name. nameEnc and nameTag describe the same name, so they belong together.
RemoteNode APIClient::restoreNode(const std::string& id, const std::optional<std::string>& parentId, const std::optional<std::string>& nameEnc,
                                  const std::optional<std::string>& nameTag) const {
    const std::string path = "v1/nodes/" + segment(id) + "/restore";
    AnyCodableMap body;
    if (parentId) body["parentId"] = AnyCodable::s(*parentId);
    if (nameEnc) body["nameEnc"] = AnyCodable::s(*nameEnc);
    if (nameTag) body["nameTag"] = AnyCodable::s(*nameTag);
    return json<RemoteNode>("POST", path, {}, vt::toJson(body));
}

std::vector<RemoteNode> APIClient::trash() const { return listAnswer<RemoteNode>(*this, "v1/trash", "nodes"); }

// ---- uploads and content ----

UploadSession APIClient::startUpload(const std::optional<std::string>& nodeId, const std::string& parentId, const std::string& nameEnc,
                                     const std::string& nameTag, std::int64_t size, const std::string& wrappedKey, std::int64_t mtime,
                                     bool replace) const {
    // size is the plaintext length, not the number of bytes sent: the benchmark passes the file's
    // size here, yet its parts are longer by one tag for each piece. The piece size is fixed at
    // 1048576 bytes, 1 MiB, and has to agree with the size the encryption cuts the file into.
    AnyCodableMap body{{"parentId", AnyCodable::s(parentId)},   {"nameEnc", AnyCodable::s(nameEnc)},
                       {"nameTag", AnyCodable::s(nameTag)},     {"size", AnyCodable::i(size)},
                       {"pieceSize", AnyCodable::i(1048576)},   {"wrappedKey", AnyCodable::s(wrappedKey)},
                       {"mtime", AnyCodable::i(mtime)}};
    // nodeId and replace are sent only when set; a false replace is simply missing from the body.
    if (nodeId) body["nodeId"] = AnyCodable::s(*nodeId);
    if (replace) body["replace"] = AnyCodable::b(true);
    return json<UploadSession>("POST", "v1/uploads", {}, vt::toJson(body));
}

// Answers with the same record type as startUpload, so both can be handled by the same code.
UploadSession APIClient::uploadStatus(const std::string& uploadId) const {
    return json<UploadSession>("GET", "v1/uploads/" + segment(uploadId));
}

// Part numbers start at 1, as the benchmark's loops show. The data is borrowed, not copied, so it
// must stay unchanged until this call returns; that keeps a second copy of a large part out of
// memory.
UploadPart APIClient::uploadPart(const std::string& uploadId, std::int64_t n, std::string_view data) const {
    net::HttpRequest request = makeRequest("PUT", "v1/uploads/" + segment(uploadId) + "/parts/" + std::to_string(n));
    request.borrowedBody = data;
    request.setHeader("Content-Type", "application/octet-stream");
    // Stated from the view itself, because the bytes are in borrowedBody and request.body stays
    // empty.
    request.setHeader("Content-Length", std::to_string(data.size()));
    request.timeout = kPartUploadTimeout;
    const net::HttpResponse response = send(request);
    return UploadPart::fromJson(json::parse(response.body));
}

// A name can still be changed at this last step; without one, both fields are left out of the
// body.
RemoteNode APIClient::completeUpload(const std::string& uploadId, const std::optional<std::string>& nameEnc,
                                     const std::optional<std::string>& nameTag) const {
    const std::string path = "v1/uploads/" + segment(uploadId) + "/complete";
    AnyCodableMap body;
    if (nameEnc) body["nameEnc"] = AnyCodable::s(*nameEnc);
    if (nameTag) body["nameTag"] = AnyCodable::s(*nameTag);
    return json<RemoteNode>("POST", path, {}, vt::toJson(body));
}

void APIClient::abortUpload(const std::string& uploadId) const { json<Empty>("DELETE", "v1/uploads/" + segment(uploadId)); }

// Asks for the addresses of several parts in one request. The benchmark asks for at most 64 at a
// time and then sends each part to its address with a PUT, past this client.
APIClient::PartURLs APIClient::partURLs(const std::string& uploadId, const std::vector<std::int64_t>& parts) const {
    const std::string path = "v1/uploads/" + segment(uploadId) + "/part-urls";
    return json<PartURLs>("POST", path, {}, api::PartNumbersBody{parts}.toJson());
}

// Posts a whole list of part records to the path ending in "/parts", where uploadPart adds a part
// number and sends the bytes themselves.
void APIClient::recordParts(const std::string& uploadId, const std::vector<UploadPart>& parts) const {
    const std::string path = "v1/uploads/" + segment(uploadId) + "/parts";
    json<Empty>("POST", path, {}, api::PartReportBody{parts}.toJson());
}

APIClient::ContentURL APIClient::contentURL(const std::string& contentId) const {
    return json<ContentURL>("GET", "v1/content/" + segment(contentId) + "/url");
}

namespace {

// Shared by content and contentInto, so both ask for the same range under the same limits.
net::HttpRequest contentRequest(const APIClient& client, const std::string& contentId, const std::optional<APIClient::ByteRange>& range) {
    APIClient::HeaderMap headers;
    // Both ends are included, as HTTP ranges require: 0 to 1048575 is exactly 1 MiB.
    if (range) headers["Range"] = "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last);
    net::HttpRequest request = client.makeRequest("GET", "v1/content/" + APIClient::segment(contentId), {}, std::nullopt, std::nullopt, headers);
    request.timeout = kRangedReadTimeout;
    // Without a range, or with a reversed or negative one, no size limit is set here.
    if (range && range->last >= range->first && range->first >= 0) {
        // A ranged answer is never longer than the range; anything longer is refused unread. The
        // floor leaves room for an error answer's body when the range is tiny.
        const auto length = static_cast<std::uint64_t>(range->last) - static_cast<std::uint64_t>(range->first) + 1;
        // A range of 0 to 99 has length 100 and gets the 65536 floor; 0 to 1048575 gets 1048576.
        // The length is worked out unsigned because the +1 could overflow a signed value when last
        // is the largest one. The cap at SIZE_MAX matters where size_t is narrower than 64 bits.
        request.maxResponseBytes = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(length, 64 * 1024), SIZE_MAX));
    }
    return request;
}

}  // namespace

// Holds the whole answer in memory. For large content, contentInto with a buffer of the caller's
// own avoids the extra string.
std::string APIClient::content(const std::string& contentId, const std::optional<ByteRange>& range) const {
    return send(contentRequest(*this, contentId, range)).body;
}

// Writes into the caller's buffer, which must have room for capacity bytes, and returns how many
// were written. contentRange may be null; otherwise it is set only on success, so after an
// exception it keeps its old value and the buffer may hold an error body instead of content.
std::size_t APIClient::contentInto(const std::string& contentId, const std::optional<ByteRange>& range, char* buffer,
                                   std::size_t capacity, std::optional<std::string>* contentRange) const {
    const net::HttpRequest request = contentRequest(*this, contentId, range);
    std::pair<net::HttpResponse, std::size_t> answer;
    try {
        // Bypasses send, which would return the body as a string, so the transport and status
        // mapping are repeated here.
        answer = session_->sendInto(request, buffer, capacity);
    } catch (const net::TransportError& error) {
        rethrowTransport(error);
    }
    if (answer.first.status >= 400) {
        // The error body went into the caller's buffer; only one of an error body's size is read.
        if (answer.second <= maxErrorBodyBytes) answer.first.body.assign(buffer, answer.second);
        // Reads the error from response.body, which is why the bytes were copied there from the
        // buffer first.
        throwForStatus(answer.first);
    }
    if (contentRange) *contentRange = answer.first.header("Content-Range");
    return answer.second;
}

// ---- sign-in, account, devices, keys, shares, plans and billing ----

APIClient::LinkStart APIClient::startLink(const std::string& deviceName, const std::string& platform) const {
    json::Json body = object();
    body["deviceName"] = deviceName;
    body["platform"] = platform;
    return json<LinkStart>("POST", "v1/auth/link", {}, body);
}

// The link session's id is part of the path, so it goes through segment() like any other id.
APIClient::LinkStatus APIClient::linkStatus(const std::string& session) const {
    return json<LinkStatus>("GET", "v1/auth/link/" + segment(session));
}

APIClient::AuthStart APIClient::authStart(const std::string& email) const {
    json::Json body = object();
    body["email"] = email;
    return json<AuthStart>("POST", "v1/auth/start", {}, body);
}

APIClient::AuthResult APIClient::authVerify(const std::string& challengeId, const std::string& code, const std::string& deviceName,
                                            const std::string& platform) const {
    json::Json body = object();
    body["challengeId"] = challengeId;
    body["code"] = code;
    body["deviceName"] = deviceName;
    body["platform"] = platform;
    return json<AuthResult>("POST", "v1/auth/verify", {}, body);
}

APIClient::Me APIClient::me() const { return json<Me>("GET", "v1/me"); }

void APIClient::signOut() const { json<Empty>("POST", "v1/auth/signout"); }

std::vector<Device> APIClient::devices() const { return listAnswer<Device>(*this, "v1/devices", "devices"); }

void APIClient::revokeDevice(const std::string& deviceId) const { json<Empty>("DELETE", "v1/devices/" + segment(deviceId)); }

// Tells "no keys stored" apart from failure: a not-found answer becomes nullopt, while every other
// error, such as a 401 or a lost connection, still throws. Callers must not read an exception as
// an account without keys.
std::optional<KeysRecord> APIClient::keys() const {
    try {
        return json<KeysRecord>("GET", "v1/keys");
    } catch (const APIError& error) {
        if (error.isNotFound()) return std::nullopt;
        throw;
    }
}

KeysRecord APIClient::putKeys(const KeysRecord& record) const { return json<KeysRecord>("PUT", "v1/keys", {}, record.toJson()); }

// The node id travels in the JSON body, not the path, so it is not passed through segment().
// Without expiresAt the field is missing from the body.
ShareRecord APIClient::createShare(const std::string& nodeId, const std::optional<std::int64_t>& expiresAt) const {
    AnyCodableMap body{{"nodeId", AnyCodable::s(nodeId)}};
    if (expiresAt) body["expiresAt"] = AnyCodable::i(*expiresAt);
    return json<ShareRecord>("POST", "v1/shares", {}, vt::toJson(body));
}

std::vector<ShareRecord> APIClient::shares() const { return listAnswer<ShareRecord>(*this, "v1/shares", "shares"); }

void APIClient::revokeShare(const std::string& shareId) const { json<Empty>("DELETE", "v1/shares/" + segment(shareId)); }

std::vector<Plan> APIClient::plans() const { return listAnswer<Plan>(*this, "v1/plans", "plans"); }

// Returns the address of the checkout page and opens nothing itself. An address that fails the
// check is reported as APIError with status 0, since the HTTP exchange itself succeeded.
std::string APIClient::checkout(const std::string& planId, const std::string& interval) const {
    json::Json body = object();
    body["planId"] = planId;
    body["interval"] = interval;
    // Uses sendJson directly because a single string is wanted from the answer, not a record.
    const net::HttpResponse response = sendJson("POST", "v1/billing/checkout", {}, body);
    const json::Json answer = json::parse(response.body);
    std::string url = json::requireString(answer, "url");
    // The link is opened in a browser: only a well-formed web address is handed on.
    if (!isWebURL(url)) throw APIError(0, "bad_url", "Bad checkout link.");
    return url;
}

BillingInfo APIClient::billing() const { return json<BillingInfo>("GET", "v1/billing"); }

}  // namespace vt

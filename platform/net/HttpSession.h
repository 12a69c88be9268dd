#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace vt::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why an exchange failed before any HTTP answer came. Callers classify by kind, never by text.
enum class TransportFailure {
    offline,           // no route, refused or lost connection, unknown host, time-out
    secureConnection,  // TLS handshake or certificate verification failed
    badURL,            // the URL does not parse, or its scheme or host is not allowed
    responseTooLarge,  // the answer body exceeded the request's limit
    notHTTP,           // the server answered something that is not HTTP
    other,
};

// A failed exchange. The text never carries the URL: signed storage URLs are secrets.
class TransportError : public Error {
public:
    TransportError(TransportFailure failure, int code, std::string message)
        : Error(std::move(message)), failure_(failure), code_(code) {}
    TransportFailure failure() const noexcept { return failure_; }
    // The HTTP library's own code, for diagnostics only.
    int code() const noexcept { return code_; }
    bool isOffline() const noexcept { return failure_ == TransportFailure::offline; }

private:
    TransportFailure failure_;
    int code_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    // The body, owned by the request...
    std::string body;
    // ...or borrowed from the caller, who keeps it alive until send() returns. Large part
    // bodies go this way so they are never copied.
    std::optional<std::string_view> borrowedBody;
    // Longest silence while waiting for data; the session's request time-out when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // Largest answer body accepted; the session's limit when absent.
    std::optional<std::size_t> maxResponseBytes;
    // Cancels this request in addition to the calling task's own cancellation.
    std::stop_token stop;

    std::string_view bodyView() const { return borrowedBody ? *borrowedBody : std::string_view(body); }
    bool hasBody() const { return borrowedBody.has_value() || !body.empty(); }
    void setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;
    std::string body;

    // Case-insensitive; the first header of that name.
    std::optional<std::string> header(std::string_view name) const;
};

struct SessionConfiguration {
    // The longest silence while a request waits for data (an idle time-out).
    std::chrono::milliseconds requestTimeout{60000};
    // The longest a whole request may take.
    std::chrono::milliseconds resourceTimeout{3600000};
    // Simultaneous requests to one host; further ones wait inside the session.
    int maxConnectionsPerHost = 6;
    // Whether an "Authorization" header may leave through this session at all.
    bool allowsAuthorization = true;
    // Largest answer body kept in memory per request.
    std::size_t maxResponseBytes = 64u * 1024u * 1024u;

    // The service's API session.
    static SessionConfiguration service();
    // The direct-storage session: shorter time-outs, more connections, never credentials.
    static SessionConfiguration storage();
};

// Receives the answer body piece by piece instead of collecting it. Throwing aborts the transfer
// and the exception reaches the caller of send().
using BodySink = std::function<void(std::string_view chunk)>;

// An HTTP session over a pool of connections. Thread-safe: any number of threads may call send()
// at once; each call blocks its own thread and can be cancelled from another one through the
// request's stop token or the calling task's cancellation. There is no cache, no cookie store and
// redirects are never followed, so credentials never travel to another host.
//
// Only http and https are spoken; plain http only to loopback hosts. TLS is always verified.
class HttpSession {
public:
    explicit HttpSession(SessionConfiguration configuration = SessionConfiguration::service());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const SessionConfiguration& configuration() const noexcept;

    // Sends the request and collects the whole answer. Throws TransportError, CancellationError.
    HttpResponse send(const HttpRequest& request);
    // Sends the request and hands the answer body to sink as it arrives; the returned
    // response carries the status and headers and an empty body.
    HttpResponse send(const HttpRequest& request, const BodySink& sink);
    // Sends the request and writes the answer body into buffer; returns the response (empty body)
    // and the number of bytes written. A body longer than the buffer fails as responseTooLarge.
    std::pair<HttpResponse, std::size_t> sendInto(const HttpRequest& request, char* buffer, std::size_t capacity);

    // Number of connections the session has opened so far (for tests of connection reuse).
    std::uint64_t connectionsOpened() const;
    // Requests waiting for a free connection right now (for tests of that wait).
    std::size_t waitingForConnection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for "localhost", any 127.0.0.0/8 address and ::1 (with or without brackets).
bool isLoopbackHost(std::string_view host);

// Percent-encodes text as one URL path segment (everything but unreserved characters).
std::string percentEncodeSegment(std::string_view text);
// Percent-encodes text for a query name or value.
std::string percentEncodeQuery(std::string_view text);

}  // namespace vt::net

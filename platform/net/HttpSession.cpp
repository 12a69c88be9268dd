#include "platform/net/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/base/Ascii.h"
#include "platform/tasks/Cancellation.h"

namespace vt::net {

namespace {

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("The HTTP library could not start.");
    });
}

// Texts for the transport failures; they never include the URL, which may be a signed one.
TransportError makeTransportError(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {TransportFailure::offline, code, "The server's name could not be found."};
    case CURLE_COULDNT_CONNECT:
        return {TransportFailure::offline, code, "Couldn't connect to the server."};
    case CURLE_OPERATION_TIMEDOUT:
        return {TransportFailure::offline, code, "The request timed out."};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {TransportFailure::offline, code, "The network connection was lost."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
        return {TransportFailure::secureConnection, code, "A secure connection to the server could not be made."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: this is an HTTP/0.9 answer
        return {TransportFailure::notHTTP, code, "The server's answer was not HTTP."};
    case CURLE_URL_MALFORMAT:
        return {TransportFailure::badURL, code, "The address is not valid."};
    default:
        return {TransportFailure::other, code, std::string("The request failed: ") + curl_easy_strerror(code)};
    }
}

TransportError badURL(std::string message) {
    return {TransportFailure::badURL, CURLE_URL_MALFORMAT, std::move(message)};
}

struct Target {
    std::string scheme;
    std::string host;
    std::string port;
    std::string key() const { return scheme + "://" + host + ":" + port; }
};

// Parses the URL and applies the rules on where this process may talk to.
Target checkTarget(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) throw std::bad_alloc();
    struct Guard {
        CURLU* h;
        ~Guard() { curl_url_cleanup(h); }
    } guard{handle};
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        throw badURL("The address is not valid.");
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return {};
        std::string result(text);
        curl_free(text);
        return result;
    };
    Target target;
    target.scheme = part(CURLUPART_SCHEME, 0);
    for (auto& c : target.scheme) c = asciiLower(c);
    target.host = part(CURLUPART_HOST, 0);
    target.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (target.scheme != "http" && target.scheme != "https") throw badURL("Only http and https addresses are supported.");
    if (target.host.empty()) throw badURL("The address has no host.");
    if (!part(CURLUPART_USER, 0).empty() || !part(CURLUPART_PASSWORD, 0).empty()) {
        throw badURL("Addresses with credentials in them are not accepted.");
    }
    if (target.scheme == "http" && !isLoopbackHost(target.host)) {
        throw badURL("Plain http is only allowed to this computer; use https.");
    }
    return target;
}

// One reusable transfer context: the multi handle owns the connection cache, so connections are
// reused by whichever request takes this pair next.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Handle() {
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (!easy || !multi) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            throw std::bad_alloc();
        }
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
    }
    ~Handle() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct HostSlot {
    int inFlight = 0;
    std::vector<std::unique_ptr<Handle>> idle;
};

enum class SinkMode { collect, callback, buffer };

struct Transfer {
    HttpResponse* response = nullptr;
    SinkMode mode = SinkMode::collect;
    const BodySink* sink = nullptr;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t written = 0;
    std::size_t limit = 0;  // 0: no limit
    bool tooLarge = false;
    bool reserved = false;
    std::exception_ptr error;
    CURL* easy = nullptr;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new answer block (after an interim 1xx answer): only the last one counts.
        transfer->response->headers.clear();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
            text.remove_suffix(1);
        }
        return text;
    };
    try {
        transfer->response->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (transfer->limit != 0 && (transfer->written > transfer->limit || length > transfer->limit - transfer->written)) {
        transfer->tooLarge = true;
        return 0;
    }
    try {
        switch (transfer->mode) {
        case SinkMode::collect: {
            std::string& body = transfer->response->body;
            if (!transfer->reserved) {
                transfer->reserved = true;
                curl_off_t expected = -1;
                if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected > 0) {
                    const auto wanted = static_cast<std::uint64_t>(expected);
                    if (transfer->limit == 0 || wanted <= transfer->limit) body.reserve(static_cast<std::size_t>(wanted));
                }
            }
            body.append(data, length);
            break;
        }
        case SinkMode::callback:
            (*transfer->sink)(std::string_view(data, length));
            break;
        case SinkMode::buffer:
            if (length > transfer->capacity - transfer->written) {
                transfer->tooLarge = true;
                return 0;
            }
            std::copy_n(data, length, transfer->buffer + transfer->written);
            break;
        }
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    transfer->written += length;
    return length;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (equalsIgnoringCase(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

SessionConfiguration SessionConfiguration::service() {
    SessionConfiguration c;
    c.requestTimeout = std::chrono::seconds(60);
    c.resourceTimeout = std::chrono::seconds(3600);
    c.maxConnectionsPerHost = 6;
    c.allowsAuthorization = true;
    return c;
}

SessionConfiguration SessionConfiguration::storage() {
    SessionConfiguration c;
    c.requestTimeout = std::chrono::seconds(30);
    c.resourceTimeout = std::chrono::seconds(1800);
    c.maxConnectionsPerHost = 16;
    c.allowsAuthorization = false;
    return c;
}

struct HttpSession::Impl {
    SessionConfiguration configuration;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

    std::mutex mutex;
    std::condition_variable_any slotsChanged;
    std::map<std::string, HostSlot> hosts;
    std::atomic<std::uint64_t> connections{0};
    std::size_t waiting = 0;  // requests waiting for a free connection (under mutex)

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<Impl*>(context)->shareLocks[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* context) {
        static_cast<Impl*>(context)->shareLocks[static_cast<std::size_t>(data)].unlock();
    }

    explicit Impl(SessionConfiguration config) : configuration(std::move(config)) {
        initialiseCurlOnce();
        if (configuration.maxConnectionsPerHost < 1) configuration.maxConnectionsPerHost = 1;
        share = curl_share_init();
        if (!share) throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Connections are not shared this way: they stay with their transfer context instead.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl() {
        hosts.clear();  // every easy handle goes before the share it uses
        curl_share_cleanup(share);
    }

    // Waits for a free connection to the host; wakes on cancellation of either token.
    std::unique_ptr<Handle> acquire(const std::string& key, const std::stop_token& extra) {
        auto stopped = [&] { return extra.stop_requested(); };
        // Registered before the lock is taken: a token that is already stopped runs it at once.
        CancellationHook wakeOnExtra(extra, [this] {
            std::lock_guard<std::mutex> guard(mutex);
            slotsChanged.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        bool counted = false;
        try {
            waitCancellable(lock, slotsChanged, [&] {
                const bool ready = stopped() || hosts[key].inFlight < configuration.maxConnectionsPerHost;
                if (!ready && !counted) {
                    counted = true;
                    ++waiting;
                }
                return ready;
            });
        } catch (...) {
            if (counted) --waiting;
            throw;
        }
        if (counted) --waiting;
        if (stopped()) throw CancellationError();
        HostSlot& slot = hosts[key];
        ++slot.inFlight;
        if (!slot.idle.empty()) {
            auto handle = std::move(slot.idle.back());
            slot.idle.pop_back();
            return handle;
        }
        lock.unlock();
        try {
            return std::make_unique<Handle>();
        } catch (...) {
            release(key, nullptr);
            throw;
        }
    }

    void release(const std::string& key, std::unique_ptr<Handle> handle) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            HostSlot& slot = hosts[key];
            --slot.inFlight;
            if (handle && slot.idle.size() < static_cast<std::size_t>(configuration.maxConnectionsPerHost)) {
                slot.idle.push_back(std::move(handle));
            }
        }
        slotsChanged.notify_all();
    }

    void configure(Handle& handle, const HttpRequest& request, const Target& target, Transfer& transfer, SlistGuard& headers);
    HttpResponse perform(const HttpRequest& request, Transfer& transfer);
};

void HttpSession::Impl::configure(Handle& handle, const HttpRequest& request, const Target& target, Transfer& transfer,
                                  SlistGuard& headers) {
    CURL* easy = handle.easy;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024L * 1024L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    (void)target;

    const auto idle = request.timeout.value_or(configuration.requestTimeout);
    const long idleSeconds = std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, idle.count())));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration.resourceTimeout.count()));

    // Method and body.
    const std::string& method = request.method;
    const bool sendsBody = request.hasBody() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sendsBody) {
        const std::string_view body = request.bodyView();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (!configuration.allowsAuthorization && equalsIgnoringCase(name, "Authorization")) continue;
        if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
        headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // The library would otherwise add a form content type and a 100-continue round trip.
    if (sendsBody && !hasContentType) headers.append("Content-Type:");
    headers.append("Expect:");
    headers.append("Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

HttpResponse HttpSession::Impl::perform(const HttpRequest& request, Transfer& transfer) {
    // A worker waiting on the network lends its place in the task pool, so the peer it waits for
    // (a loopback service on the same pool, say) can always get a worker.
    const tasks::detail::BlockingWait networkWait;
    if (hasLineBreakOrNul(request.method) || request.method.empty()) throw badURL("The request method is not valid.");
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) || name.find(':') != std::string::npos) {
            throw TransportError(TransportFailure::other, 0, "A request header is not valid.");
        }
    }
    const Target target = checkTarget(request.url);
    const std::string key = target.key();

    checkCancellation();
    if (request.stop.stop_requested()) throw CancellationError();

    std::unique_ptr<Handle> handle = acquire(key, request.stop);
    struct Releaser {
        Impl* impl;
        const std::string& key;
        std::unique_ptr<Handle>& handle;
        ~Releaser() { impl->release(key, std::move(handle)); }
    } releaser{this, key, handle};

    HttpResponse response;
    transfer.response = &response;
    transfer.easy = handle->easy;
    SlistGuard headers;
    configure(*handle, request, target, transfer, headers);

    CURLM* multi = handle->multi;
    if (curl_multi_add_handle(multi, handle->easy) != CURLM_OK) {
        throw TransportError(TransportFailure::other, 0, "The request could not be started.");
    }
    std::atomic<bool> stopped{false};
    auto wake = [&stopped, multi] {
        stopped.store(true);
        curl_multi_wakeup(multi);
    };
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
        CancellationHook onTaskCancel(wake);
        CancellationHook onRequestCancel(request.stop, wake);
        for (;;) {
            if (stopped.load()) break;
            int running = 0;
            const CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    finished = true;
                    result = message->data.result;
                }
            }
            if (finished || running == 0) break;
            if (stopped.load()) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi, handle->easy);
    curl_off_t opened = 0;
    long newConnections = 0;
    if (curl_easy_getinfo(handle->easy, CURLINFO_NUM_CONNECTS, &newConnections) == CURLE_OK && newConnections > 0) {
        opened = newConnections;
        connections.fetch_add(static_cast<std::uint64_t>(opened));
    }

    if (!finished) {
        if (stopped.load() || request.stop.stop_requested() || currentStopToken().stop_requested()) throw CancellationError();
        throw TransportError(TransportFailure::other, result, "The request could not be completed.");
    }
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (result != CURLE_OK) {
        if (transfer.tooLarge) {
            throw TransportError(TransportFailure::responseTooLarge, result, "The server's answer was larger than expected.");
        }
        throw makeTransportError(result);
    }
    long status = 0;
    curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    return response;
}

HttpSession::HttpSession(SessionConfiguration configuration) : impl_(std::make_unique<Impl>(std::move(configuration))) {}

HttpSession::~HttpSession() = default;

const SessionConfiguration& HttpSession::configuration() const noexcept { return impl_->configuration; }

HttpResponse HttpSession::send(const HttpRequest& request) {
    Transfer transfer;
    transfer.mode = SinkMode::collect;
    transfer.limit = request.maxResponseBytes.value_or(impl_->configuration.maxResponseBytes);
    return impl_->perform(request, transfer);
}

HttpResponse HttpSession::send(const HttpRequest& request, const BodySink& sink) {
    Transfer transfer;
    transfer.mode = SinkMode::callback;
    transfer.sink = &sink;
    transfer.limit = request.maxResponseBytes.value_or(0);
    return impl_->perform(request, transfer);
}

std::pair<HttpResponse, std::size_t> HttpSession::sendInto(const HttpRequest& request, char* buffer, std::size_t capacity) {
    Transfer transfer;
    transfer.mode = SinkMode::buffer;
    transfer.buffer = buffer;
    transfer.capacity = capacity;
    transfer.limit = request.maxResponseBytes.value_or(0);
    HttpResponse response = impl_->perform(request, transfer);
    return {std::move(response), transfer.written};
}

std::uint64_t HttpSession::connectionsOpened() const { return impl_->connections.load(); }

std::size_t HttpSession::waitingForConnection() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->waiting;
}

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (equalsIgnoringCase(host, "localhost")) return true;
    if (host == "::1" || equalsIgnoringCase(host, "0:0:0:0:0:0:0:1")) return true;
    // Dotted IPv4 in 127.0.0.0/8: exactly four decimal octets.
    int octets = 0;
    std::size_t i = 0;
    int first = -1;
    while (i <= host.size()) {
        std::size_t j = i;
        int value = 0;
        while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) {
            value = value * 10 + (host[j] - '0');
            if (value > 255 || j - i >= 3) return false;
            ++j;
        }
        if (j == i) return false;
        if (octets == 0) first = value;
        ++octets;
        if (j == host.size()) break;
        if (host[j] != '.') return false;
        i = j + 1;
    }
    return octets == 4 && first == 127;
}

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string percentEncodeSegment(std::string_view text) { return percentEncode(text); }

std::string percentEncodeQuery(std::string_view text) { return percentEncode(text); }

}  // namespace vt::net

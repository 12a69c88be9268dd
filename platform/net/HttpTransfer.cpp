// One exchange: the request written onto a pooled transfer context, the answer collected,
// streamed or written into the caller's buffer, cancellation and failures mapped.

#include <algorithm>
#include <new>

#include "platform/base/Ascii.h"
#include "platform/net/HttpSessionInternal.h"
#include "platform/tasks/Cancellation.h"

namespace vt::net {

namespace detail {

// The result goes to a local first: on failure the library returns null and leaves the old list as
// it was, so list still owns its entries when this throws.
void SlistGuard::append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
}

}  // namespace detail

using namespace detail;

namespace {

// The length 3 is given because the literal holds a NUL, where a plain C string would end.
bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Called by the library for each header line. An exception must not pass through the C caller, so
// a failure is stored in transfer->error and 0 is returned, which aborts the transfer; perform()
// then rethrows it.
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

// Takes one chunk of the body; returning anything but length makes the library abort. tooLarge or
// error records the cause for perform(), which would otherwise see just a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // A limit of 0 means none. The chunk is compared with what is left rather than added up, so
    // nothing can wrap: with limit 100 and written 90, a chunk of 11 exceeds the 10 left and is
    // refused whole.
    if (transfer->limit != 0 && (transfer->written > transfer->limit || length > transfer->limit - transfer->written)) {
        transfer->tooLarge = true;
        return 0;
    }
    try {
        switch (transfer->mode) {
        case SinkMode::collect: {
            std::string& body = transfer->response->body;
            // Tried once, on the first chunk. The announced length is -1 when unknown, and nothing
            // is reserved for one above the limit, as the check above will stop that transfer.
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
        // The view is valid just for this call; what the sink throws ends the transfer and comes
        // out of perform().
        case SinkMode::callback:
            (*transfer->sink)(std::string_view(data, length));
            break;
        case SinkMode::buffer:
            // written never exceeds capacity, so the subtraction can't wrap. With capacity 10 and
            // written 8, 2 more bytes fit exactly and 3 fail.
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
    // Counted after the chunk is stored: this is the next offset in buffer mode and the size that
    // sendInto() returns.
    transfer->written += length;
    return length;
}

}  // namespace

void HttpSession::Impl::configure(Handle& handle, const HttpRequest& request, const Target& target, Transfer& transfer,
                                  SlistGuard& headers) {
    CURL* easy = handle.easy;
    // Clears options and pointers left from an earlier exchange; open connections survive a reset.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A 3xx answer is returned as it is, since a followed redirect would reach an address that
    // checkTarget() never saw.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    // Each transfer holds both buffers (mapped and reused, HttpMemory.cpp); a larger send buffer
    // only saved system calls and cost 1.5 MiB more per sending connection.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    (void)target;

    const auto idle = request.timeout.value_or(configuration.requestTimeout);
    // Rounded up to whole seconds and at least 1, so 1500 ms gives 2 and 0 gives 1. With the limit
    // of one byte per second, a slow but moving transfer goes on and a stalled one ends.
    const long idleSeconds = std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    // Zero would select the library's own default connect timeout, hence the minimum of 1.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, idle.count())));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration.resourceTimeout.count()));

    // Method and body.
    const std::string& method = request.method;
    const bool sendsBody = request.hasBody() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sendsBody) {
        const std::string_view body = request.bodyView();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The library keeps this pointer without copying, so the request must outlive the
        // transfer. A null pointer would make it ask a read callback for the body, hence "" for an
        // empty one.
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
        // "Name;" is the library's form for sending a header with an empty value; "Name:" would
        // drop the header instead.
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
    // Checked before a handle is taken: a line break would start a new header line and a NUL would
    // cut the text short.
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
        // Gives the handle back on every exit from here on, thrown errors included.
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
        // The inner scope ends both hooks before the handle is removed and released, because wake
        // uses multi and stopped.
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
            // A wakeup sent after this check is not lost: the library remembers it and the next
            // poll returns at once.
            if (stopped.load()) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi, handle->easy);
    curl_off_t opened = 0;
    long newConnections = 0;
    // A reused connection counts 0. This comes before the error checks, so failed exchanges are
    // counted too.
    if (curl_easy_getinfo(handle->easy, CURLINFO_NUM_CONNECTS, &newConnections) == CURLE_OK && newConnections > 0) {
        opened = newConnections;
        connections.fetch_add(static_cast<std::uint64_t>(opened));
    }

    // A finished exchange wins over a cancellation arriving at the same moment, as the stop is
    // looked at here just when no result came.
    if (!finished) {
        if (stopped.load() || request.stop.stop_requested() || currentStopToken().stop_requested()) throw CancellationError();
        throw TransportError(TransportFailure::other, result, "The request could not be completed.");
    }
    // Goes before the result, which in this case says no more than that a callback refused data.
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

HttpResponse HttpSession::send(const HttpRequest& request) {
    Transfer transfer;
    transfer.mode = SinkMode::collect;
    transfer.limit = request.maxResponseBytes.value_or(impl_->configuration.maxResponseBytes);
    return impl_->perform(request, transfer);
}

// Without a limit in the request, 0 leaves the streamed body unbounded, unlike the collecting
// send(), which falls back to the configuration.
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
    // An answer longer than capacity throws instead of being cut; the body goes to the buffer and
    // response.body stays empty.
    HttpResponse response = impl_->perform(request, transfer);
    return {std::move(response), transfer.written};
}

}  // namespace vt::net

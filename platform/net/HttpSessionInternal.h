#pragma once

// The parts of HttpSession that its source files share: the URL policy (HttpUrlPolicy.cpp), the
// mapping of the HTTP library's failures (HttpErrors.cpp), the connection pool
// (HttpConnectionPool.cpp) and the transfer itself (HttpTransfer.cpp).

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/net/HttpSession.h"

namespace vt::net {

namespace detail {

// Texts for the transport failures; they never include the URL, which may be a signed one.
TransportError makeTransportError(CURLcode code);
TransportError badURL(std::string message);

struct Target {
    std::string scheme;
    std::string host;
    std::string port;
    std::string key() const { return scheme + "://" + host + ":" + port; }
};

// Parses the URL and applies the rules on where this process may talk to.
Target checkTarget(const std::string& url);

void initialiseCurlOnce();

// Starts the HTTP library with its large buffers mapped and reused rather than left in the
// malloc arena of whichever thread last sent (HttpMemory.cpp).
CURLcode initialiseCurlMemory(long flags);

// One reusable transfer context: the multi handle owns the connection cache, so connections are
// reused by whichever request takes this pair next.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Handle();
    ~Handle();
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

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void append(const std::string& line);
};

}  // namespace detail

struct HttpSession::Impl {
    SessionConfiguration configuration;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

    std::mutex mutex;
    std::condition_variable_any slotsChanged;
    std::map<std::string, detail::HostSlot> hosts;
    std::atomic<std::uint64_t> connections{0};
    std::size_t waiting = 0;  // requests waiting for a free connection (under mutex)

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* context);
    static void unlockShare(CURL*, curl_lock_data data, void* context);

    explicit Impl(SessionConfiguration config);
    ~Impl();

    // Waits for a free connection to the host; wakes on cancellation of either token.
    std::unique_ptr<detail::Handle> acquire(const std::string& key, const std::stop_token& extra);
    void release(const std::string& key, std::unique_ptr<detail::Handle> handle);

    void configure(detail::Handle& handle, const HttpRequest& request, const detail::Target& target, detail::Transfer& transfer,
                   detail::SlistGuard& headers);
    HttpResponse perform(const HttpRequest& request, detail::Transfer& transfer);
};

}  // namespace vt::net

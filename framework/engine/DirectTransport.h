#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/Log.h"

namespace vt {

class APIClient;
namespace net {
class HttpSession;
}

// How long a server stays without direct transfers, how long direct reads pause after storage
// could not be reached, and what is taken off every signed URL's lifetime (seconds).
struct DirectTransportOptions {
    double unsupportedRecheck = 3600;
    double readPause = 300;
    double expiryMargin = 60;
};

// The one process-wide object for transfers straight between this machine and the storage the
// service points to: the storage URL session, per-server switches, the cache of signed content
// URLs with one shared fetch per content, the transfer counters and the "direct" log.
//
// Per-server state is keyed by the absolute text of the API client's base URL; content URLs by
// that text, "|" and the content id. Times are milliseconds on Clock; switches are "until"
// times kept in memory only, so every process starts with direct transfers allowed.
//
// The tables sit behind one lock that is held only around table work: never across a request,
// a wait or a call of the log. Signed URLs are secrets: they never reach the log or an error.
class DirectTransport : public std::enable_shared_from_this<DirectTransport> {
public:
    using Options = DirectTransportOptions;

    struct Stats {
        std::int64_t directParts = 0;  // upload parts sent straight to storage
        std::int64_t workerParts = 0;  // upload parts sent through the API server
        std::int64_t directReads = 0;  // content reads answered by storage
        std::int64_t workerReads = 0;  // content reads answered by the API server
        bool operator==(const Stats&) const = default;
    };

    using LogWriter = std::function<void(const std::string&)>;

    // The process's one instance, made on first use with its own session and VT_DIRECT read once.
    static std::shared_ptr<DirectTransport> shared();

    // A transport with the given session (its own storage session when none), switch (VT_DIRECT
    // when none: off only when it is exactly "0") and timings.
    static std::shared_ptr<DirectTransport> make(std::shared_ptr<net::HttpSession> session = nullptr,
                                                 std::optional<bool> enabled = std::nullopt, Options options = {});
    // A session with the storage configuration: 30 s idle and 1800 s total time-outs, at most
    // 16 connections per host, no cache, no cookies, never an authorisation header.
    static std::shared_ptr<net::HttpSession> makeSession();

    DirectTransport(const DirectTransport&) = delete;
    DirectTransport& operator=(const DirectTransport&) = delete;

    net::HttpSession& session() const noexcept { return *session_; }
    const Options& options() const noexcept { return options_; }

    bool enabled() const noexcept { return enabled_.load(); }
    void setEnabled(bool enabled) noexcept { enabled_.store(enabled); }

    // The writer of the "direct" log lines; the default writes to subsystem "app.vantrel.kit",
    // category "direct", at the default level.
    void setLog(LogWriter log);
    void log(const std::string& message) const;

    // Whether direct transfers (reads and uploads) may be tried for the client's server.
    bool isSupported(const APIClient& api) const;
    // Switches direct transfers off for the server for options().unsupportedRecheck seconds;
    // each call extends the window, and only the change from allowed writes a log line.
    void markUnsupported(const APIClient& api, const std::optional<std::string>& reason = std::nullopt);
    // Whether direct reads may be tried: direct transfers supported and reads not paused.
    bool readsAllowed(const APIClient& api) const;
    // Pauses direct reads for the server for options().readPause seconds.
    void pauseReads(const APIClient& api, const std::string& reason);

    // The signed download URL of a content: a cached one still valid, or the result of the one
    // running fetch for it, or a new fetch that every concurrent caller then shares. No URL when
    // the service's answer holds none usable; the service call's error otherwise. A caller's
    // cancellation ends its own wait (CancellationError) and leaves the shared fetch running.
    std::optional<std::string> contentURL(const std::shared_ptr<APIClient>& api, const std::string& contentId);
    void storeContentURL(const APIClient& api, const std::string& contentId, const std::string& url,
                         std::int64_t validUntilMs);
    // Drops the cached URL of the content; with ifStill, only when the cached one is that URL.
    void forgetContentURL(const APIClient& api, const std::string& contentId,
                          const std::optional<std::string>& ifStill = std::nullopt);

    // The local time (ms on Clock) until which a URL expiring at expiresAtMs is used: its
    // lifetime less options().expiryMargin, where a lifetime of 0 or less or above two hours
    // counts as 3600 s.
    std::int64_t validUntil(std::int64_t expiresAtMs) const;

    Stats stats() const;
    void resetStats();
    void countDirectPart();
    void countWorkerPart();
    void countDirectRead();
    void countWorkerRead();

    // The bare entity tag: white space trimmed, a weak "W/" prefix and surrounding quotes dropped.
    static std::string bareETag(std::string_view tag);
    // True for a task cancellation.
    static bool isCancellation(const std::exception_ptr& error) noexcept;

    // The server key of a client: the absolute text of its base URL.
    static std::string serverKey(const APIClient& api);

private:
    DirectTransport(std::shared_ptr<net::HttpSession> session, bool enabled, Options options);

    struct CachedURL {
        std::string url;
        std::int64_t validUntil = 0;
    };
    // One running fetch of a content URL, shared by every caller that waits for it.
    struct Fetch {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<std::string> url;
        std::exception_ptr error;
    };

    void runFetch(const std::shared_ptr<APIClient>& api, const std::string& contentId, const std::string& key,
                  const std::shared_ptr<Fetch>& fetch);
    static std::optional<std::string> waitFor(Fetch& fetch);

    std::shared_ptr<net::HttpSession> session_;
    std::atomic<bool> enabled_;
    const Options options_;

    mutable std::mutex logMutex_;
    std::shared_ptr<const LogWriter> log_;

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::int64_t> unsupportedUntil_;
    std::unordered_map<std::string, std::int64_t> readsPausedUntil_;
    std::unordered_map<std::string, CachedURL> contentURLs_;
    std::unordered_map<std::string, std::shared_ptr<Fetch>> urlFetches_;
    Stats stats_;
};

}  // namespace vt

/*
 * Decides, per server, whether content may travel directly to and from storage, and hands out the
 * URLs for it. Two tables of deadlines switch direct transfers or only direct reads off for a
 * while; they lapse by themselves once the clock passes them. contentURL answers from a cache or
 * joins callers to one running fetch, which runFetch completes on a task of its own. The tables,
 * cache, running fetches and counters share lock_, while each fetch has its own mutex for its
 * result.
 */
#include "framework/engine/DirectTransport.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "framework/api/APIClient.h"
#include "framework/api/WebURL.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"

namespace vt {

namespace {

// Past this many entries the content-URL cache drops its expired entries before a store.
constexpr std::size_t contentURLCacheLimit = 4096;
// Stands for "no deadline": it is not later than any clock reading, so a server without an entry
// counts as neither unsupported nor paused.
constexpr std::int64_t distantPast = std::numeric_limits<std::int64_t>::min();

std::int64_t secondsToMs(double seconds) {
    const double ms = seconds * 1000.0;
    // Written as a negated comparison so that NaN lands here too. The limits are halved to leave
    // room for callers that add the current time to the result.
    if (!(ms < 9.2e18)) return std::numeric_limits<std::int64_t>::max() / 2;
    if (!(ms > -9.2e18)) return std::numeric_limits<std::int64_t>::min() / 2;
    return static_cast<std::int64_t>(std::llround(ms));
}

// The caller holds lock_, which guards the tables passed in.
std::int64_t lookup(const std::unordered_map<std::string, std::int64_t>& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? distantPast : it->second;
}

const Logger& directLogger() {
    static const auto* logger = new Logger("app.vantrel.kit", "direct");
    return *logger;
}

}  // namespace

std::shared_ptr<DirectTransport> DirectTransport::shared() {
    // Never destroyed: transfers on detached workers may still ask for it while the process exits.
    static const auto* instance = new std::shared_ptr<DirectTransport>(make());
    return *instance;
}

// An explicit enabled value wins over VT_DIRECT. Of the variable's values only exactly "0"
// switches direct transfers off; unset or anything else leaves them on.
std::shared_ptr<DirectTransport> DirectTransport::make(std::shared_ptr<net::HttpSession> session,
                                                       std::optional<bool> enabled, Options options) {
    if (!session) session = makeSession();
    bool on = true;
    if (enabled) {
        on = *enabled;
    } else if (const char* value = std::getenv("VT_DIRECT")) {
        on = std::string_view(value) != "0";
    }
    // The object must be owned by a shared_ptr, because contentURL calls shared_from_this.
    return std::shared_ptr<DirectTransport>(new DirectTransport(std::move(session), on, options));
}

std::shared_ptr<net::HttpSession> DirectTransport::makeSession() {
    return std::make_shared<net::HttpSession>(net::SessionConfiguration::storage());
}

DirectTransport::DirectTransport(std::shared_ptr<net::HttpSession> session, bool enabled, Options options)
    : session_(std::move(session)), enabled_(enabled), options_(options) {}

void DirectTransport::setLog(LogWriter log) {
    std::lock_guard<std::mutex> guard(logMutex_);
    // An empty writer restores the default logger.
    log_ = log ? std::make_shared<const LogWriter>(std::move(log)) : nullptr;
}

void DirectTransport::log(const std::string& message) const {
    std::shared_ptr<const LogWriter> writer;
    {
        std::lock_guard<std::mutex> guard(logMutex_);
        // Copying the pointer lets the writer run outside the mutex, so it may itself call setLog,
        // and a writer replaced meanwhile lives until its call ends.
        writer = log_;
    }
    if (writer) {
        (*writer)(message);
    } else {
        directLogger().log(message);
    }
}

std::string DirectTransport::serverKey(const APIClient& api) { return api.baseURL(); }

bool DirectTransport::isSupported(const APIClient& api) const {
    if (!enabled()) return false;
    const std::string key = serverKey(api);
    const std::int64_t now = Clock::nowMs();
    std::lock_guard<std::mutex> guard(lock_);
    return lookup(unsupportedUntil_, key) <= now;
}

bool DirectTransport::readsAllowed(const APIClient& api) const {
    // Must come before the guard below: isSupported takes lock_ itself, and a std::mutex cannot be
    // locked twice by one thread.
    if (!isSupported(api)) return false;
    const std::string key = serverKey(api);
    const std::int64_t now = Clock::nowMs();
    std::lock_guard<std::mutex> guard(lock_);
    return lookup(readsPausedUntil_, key) <= now;
}

void DirectTransport::markUnsupported(const APIClient& api, const std::optional<std::string>& reason) {
    const std::string key = serverKey(api);
    const std::int64_t now = Clock::nowMs();
    bool wasMarked = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Read before the deadline is overwritten. Repeated reports push the deadline out again,
        // but only the first one of a period is logged.
        wasMarked = lookup(unsupportedUntil_, key) > now;
        unsupportedUntil_[key] = now + secondsToMs(options_.unsupportedRecheck);
    }
    if (!wasMarked) {
        log((reason ? *reason : key + " has no direct transfers") + "; using the server for content for the next hour");
    }
}

// Affects readsAllowed alone; isSupported keeps its answer. As in markUnsupported, a further
// failure restarts the pause without another log line.
void DirectTransport::pauseReads(const APIClient& api, const std::string& reason) {
    const std::string key = serverKey(api);
    const std::int64_t now = Clock::nowMs();
    const double pause = options_.readPause;
    bool wasPaused = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wasPaused = lookup(readsPausedUntil_, key) > now;
        readsPausedUntil_[key] = now + secondsToMs(pause);
    }
    if (!wasPaused) {
        log("Reading through the server for " + std::to_string(static_cast<std::int64_t>(pause)) +
            " s: storage couldn't be reached (" + reason + ")");
    }
}

// Turns the service's expiry into a local deadline that is earlier by the margin. With a margin of
// 60 s, an expiry 600 s ahead gives now + 540 s. A lifetime that is not positive, or is above 7200
// s, is replaced by 3600 s, giving now + 3540 s.
std::int64_t DirectTransport::validUntil(std::int64_t expiresAtMs) const {
    const std::int64_t now = Clock::nowMs();
    double lifetime = 0;
    std::int64_t difference = 0;
    // The expiry comes from the service's answer, and an extreme value would overflow a plain
    // subtraction.
    if (__builtin_sub_overflow(expiresAtMs, now, &difference)) {
        lifetime = 3600;
    } else {
        lifetime = static_cast<double>(difference) / 1000.0;
        if (lifetime <= 0 || lifetime > 7200) lifetime = 3600;
    }
    return now + secondsToMs(lifetime - options_.expiryMargin);
}

// Gives the URL for direct access to the content, or nothing when the service's answer is not a
// web URL. Blocks while a fetch runs, and throws that fetch's error.
std::optional<std::string> DirectTransport::contentURL(const std::shared_ptr<APIClient>& api,
                                                       const std::string& contentId) {
    const std::string key = serverKey(*api) + "|" + contentId;
    std::shared_ptr<Fetch> fetch;
    bool start = false;
    {
        const std::int64_t now = Clock::nowMs();
        std::lock_guard<std::mutex> guard(lock_);
        if (const auto cached = contentURLs_.find(key); cached != contentURLs_.end() && cached->second.validUntil > now) {
            return cached->second.url;
        }
        if (const auto running = urlFetches_.find(key); running != urlFetches_.end()) {
            fetch = running->second;
        } else {
            fetch = std::make_shared<Fetch>();
            // Entered under the same lock as the look-up above, so two callers cannot both start a
            // fetch for one key.
            urlFetches_.emplace(key, fetch);
            start = true;
        }
    }
    if (start) {
        // An unstructured task: the fetch belongs to every caller, so no one caller's
        // cancellation ends it.
        auto self = shared_from_this();
        // The captured pointers keep the transport and the fetch alive even if no caller is
        // waiting any more.
        Task<void>::spawn([self, api, contentId, key, fetch] { self->runFetch(api, contentId, key, fetch); });
    }
    return waitFor(*fetch);
}

// The order matters: the URL is cached before the fetch leaves urlFetches_, so a caller arriving
// in between finds one or the other and sends no second request. A failure is not cached; the next
// call after the removal tries again.
void DirectTransport::runFetch(const std::shared_ptr<APIClient>& api, const std::string& contentId,
                               const std::string& key, const std::shared_ptr<Fetch>& fetch) {
    std::optional<std::string> url;
    std::exception_ptr error;
    try {
        const auto answer = api->contentURL(contentId);
        if (isWebURL(answer.url)) {
            url = answer.url;
            storeContentURL(*api, contentId, answer.url, validUntil(answer.expiresAt));
        }
    } catch (...) {
        // Kept for the waiters. An exception that escaped here would leave done unset and them
        // waiting.
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = urlFetches_.find(key);
        if (it != urlFetches_.end() && it->second == fetch) urlFetches_.erase(it);
    }
    // lock_ has been released by now; the two mutexes are never held together here.
    std::lock_guard<std::mutex> guard(fetch->mutex);
    fetch->url = std::move(url);
    fetch->error = error;
    fetch->done = true;
    fetch->finished.notify_all();
}

std::optional<std::string> DirectTransport::waitFor(Fetch& fetch) {
    std::unique_lock<std::mutex> lock(fetch.mutex);
    waitCancellable(lock, fetch.finished, [&] { return fetch.done; });
    if (fetch.error) std::rethrow_exception(fetch.error);
    // Copied, not moved, since other waiters read the same result.
    return fetch.url;
}

void DirectTransport::storeContentURL(const APIClient& api, const std::string& contentId, const std::string& url,
                                      std::int64_t validUntilMs) {
    const std::string key = serverKey(api) + "|" + contentId;
    const std::int64_t now = Clock::nowMs();
    std::lock_guard<std::mutex> guard(lock_);
    // A soft limit: the sweep removes expired entries only, so the cache still grows while all of
    // them are valid.
    if (contentURLs_.size() > contentURLCacheLimit) {
        std::erase_if(contentURLs_, [now](const auto& entry) { return entry.second.validUntil <= now; });
    }
    contentURLs_[key] = CachedURL{url, validUntilMs};
}

void DirectTransport::forgetContentURL(const APIClient& api, const std::string& contentId,
                                       const std::optional<std::string>& ifStill) {
    const std::string key = serverKey(api) + "|" + contentId;
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = contentURLs_.find(key);
    if (it == contentURLs_.end()) return;
    // With ifStill, a caller whose URL failed drops just that one, not a newer URL stored in the
    // meantime.
    if (!ifStill || it->second.url == *ifStill) contentURLs_.erase(it);
}

DirectTransport::Stats DirectTransport::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

void DirectTransport::resetStats() {
    std::lock_guard<std::mutex> guard(lock_);
    stats_ = Stats{};
}

void DirectTransport::countDirectPart() {
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.directParts;
}

void DirectTransport::countWorkerPart() {
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.workerParts;
}

void DirectTransport::countDirectRead() {
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.directReads;
}

void DirectTransport::countWorkerRead() {
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.workerReads;
}

// Reduces an entity tag to its bare value for comparison: W/"abc" and "abc" both become abc. A
// lone quote mark stays as it is, which is why the size is checked before both ends are stripped.
std::string DirectTransport::bareETag(std::string_view tag) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!tag.empty() && isBlank(tag.front())) tag.remove_prefix(1);
    while (!tag.empty() && isBlank(tag.back())) tag.remove_suffix(1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag.size() > 1 && tag.front() == '"' && tag.back() == '"') {
        tag.remove_prefix(1);
        tag.remove_suffix(1);
    }
    return std::string(tag);
}

bool DirectTransport::isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        // Rethrowing is how the type behind an exception_ptr can be tested; both handlers together
        // keep the noexcept promise.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vt

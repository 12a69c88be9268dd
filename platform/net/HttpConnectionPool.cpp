// The connection pool: at most maxConnectionsPerHost transfers per host at once, each on a
// reusable transfer context that keeps its connections open for the next request.

#include <new>
#include <stdexcept>

#include "platform/net/HttpSessionInternal.h"
#include "platform/tasks/Cancellation.h"

namespace vt::net {

namespace detail {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (initialiseCurlMemory(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("The HTTP library could not start.");
    });
}

Handle::Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        throw std::bad_alloc();
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
}

Handle::~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}

}  // namespace detail

using detail::Handle;
using detail::HostSlot;
using detail::initialiseCurlOnce;

void HttpSession::Impl::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<Impl*>(context)->shareLocks[static_cast<std::size_t>(data)].lock();
}

void HttpSession::Impl::unlockShare(CURL*, curl_lock_data data, void* context) {
    static_cast<Impl*>(context)->shareLocks[static_cast<std::size_t>(data)].unlock();
}

HttpSession::Impl::Impl(SessionConfiguration config) : configuration(std::move(config)) {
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

HttpSession::Impl::~Impl() {
    hosts.clear();  // every easy handle goes before the share it uses
    curl_share_cleanup(share);
}

// Waits for a free connection to the host; wakes on cancellation of either token.
std::unique_ptr<Handle> HttpSession::Impl::acquire(const std::string& key, const std::stop_token& extra) {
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

void HttpSession::Impl::release(const std::string& key, std::unique_ptr<Handle> handle) {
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

}  // namespace vt::net

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "framework/api/WebURL.h"
#include "framework/engine/Engine.h"
#include "framework/store/SettingsStore.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"
#include "platform/tasks/Task.h"

namespace vt {

namespace {

KeyRing requireKeys(const StoredSession& session) {
    auto ring = KeyRing::fromSession(session);
    if (!ring) throw EngineError::locked();
    return std::move(*ring);
}

}  // namespace

Engine::Engine(StoredSession session, std::shared_ptr<DriveMirror> mirror, std::shared_ptr<APIClient> api,
               Options options)
    : syncLock_(std::make_shared<AsyncLock>()),
      direct_(DirectTransport::shared()),
      options_(options),
      keys_(requireKeys(session)),
      session_(std::move(session)),
      mirror_(std::move(mirror)) {
    if (!mirror_) throw std::invalid_argument("an engine needs a mirror");
    if (api) {
        api_ = std::move(api);
    } else {
        // A session whose server URL does not parse cannot be used: the front ends treat it as
        // signed out, so the user signs in again. Nothing has been written at this point.
        if (!isWebURL(session_.serverURL)) throw EngineError::signedOut();
        api_ = std::make_shared<APIClient>(session_.serverURL, session_.token);
    }
    limiter_ = std::make_shared<RateLimiter>(SettingsStore::load().uploadBytesPerSecond());
    const auto recorded = mirror_->recordedAccount();
    if (!recorded || *recorded != session_.accountId) {
        mirror_->reset(session_.accountId);
    }
}

std::shared_ptr<Engine> Engine::current(std::shared_ptr<DriveMirror> mirror) {
    auto session = SessionStore::load();
    if (!session) throw EngineError::signedOut();
    if (!session->masterKey) throw EngineError::locked();
    if (!mirror) mirror = std::make_shared<DriveMirror>(VTPaths::database());
    return std::make_shared<Engine>(std::move(*session), std::move(mirror));
}

std::shared_ptr<DirectTransport> Engine::direct() const {
    std::lock_guard guard(directMutex_);
    return direct_;
}

void Engine::setDirect(std::shared_ptr<DirectTransport> direct) {
    std::lock_guard guard(directMutex_);
    direct_ = std::move(direct);
}

Engine::Options Engine::options() const {
    std::lock_guard guard(optionsMutex_);
    return options_;
}

void Engine::setOptions(const Options& options) {
    std::lock_guard guard(optionsMutex_);
    options_ = options;
}

std::int64_t Engine::sync() {
    return syncLock_->withLock([this] { return syncLocked(); });
}

std::int64_t Engine::syncLocked() {
    std::int64_t cursor = mirror_->cursor();
    std::int64_t applied = 0;
    std::int64_t requests = 0;
    const Options tuning = options();
    const std::int64_t pageSize = tuning.syncPageSize;
    const std::int64_t maxRequests = tuning.syncMaxRequests;
    APIClient::Changes page = api_->changes(cursor, pageSize);
    for (;;) {
        // The stored cursor never moves backwards, even when a page says otherwise; the next
        // request asks from here.
        const std::int64_t next = std::max(cursor, page.cursor);
        const bool another = page.more && requests + 1 < maxRequests;
        // The next page is already on its way while this one is written: the request depends
        // only on the cursor, which is known before the page is applied.
        Task<APIClient::Changes> ahead;
        if (another) {
            ahead = spawnChildTask([api = api_, next, pageSize] { return api->changes(next, pageSize); });
        }
        try {
            if (!page.nodes.empty()) {
                mirror_->apply(page.nodes, keys_);
                applied += static_cast<std::int64_t>(page.nodes.size());
            }
        } catch (...) {
            // The page is not stored, nor its cursor; the request ahead is dropped.
            ahead.cancel();
            ahead.wait();
            throw;
        }
        cursor = next;
        mirror_->setCursor(cursor);
        ++requests;
        if (!another) break;
        // A failed request ends the sync here: the pages before it stay, with their cursor
        // stored, and no signal is posted.
        page = ahead.value();
    }
    if (applied > 0) VTNotify::post(VTNotify::tree);
    return applied;
}

bool Engine::hasRemoteChanges() {
    return !api_->changes(mirror_->cursor(), 1).nodes.empty();
}

LocalNode Engine::applyOne(const RemoteNode& node) {
    auto written = mirror_->apply({node}, keys_);
    VTNotify::post(VTNotify::tree);
    return std::move(written.front());
}

LocalNode Engine::applyAnswer(const RemoteNode& node) {
    try {
        return applyOne(node);
    } catch (const UnrecordedChange&) {
        throw;
    } catch (const SQLiteDB::DBError& error) {
        throw UnrecordedChange(error.description(), node.seq);
    }
}

}  // namespace vt

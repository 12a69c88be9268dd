/*
 * Sends upload parts to storage with signed links fetched in groups, and reports the stored parts
 * to the service from a queue. put() takes its link from target(), which waits for one shared
 * background fetch when no valid link is held and otherwise looks ahead for the next parts. put()
 * marks a part as sent but does not queue it: the stored part has to go to record(), and flush()
 * empties that queue. lock_ guards the links, the sent set, the queue and the task list, and is
 * not held across a request. Once fellBack_ is set nothing clears it, and target() gives no more
 * links.
 */
#include "framework/engine/DirectUpload.h"

#include <algorithm>
#include <utility>

#include "framework/api/WebURL.h"
#include "framework/engine/Engine.h"
#include "framework/engine/EngineUploadSupport.h"
#include "platform/tasks/Cancellation.h"

namespace vt {

namespace {

constexpr std::size_t maxPartsPerUrlRequest = 64;
constexpr std::size_t lookAhead = 16;
constexpr std::size_t backgroundReportEvery = 16;
constexpr std::size_t reportBatch = 1000;
constexpr int maxFetchWaits = 5;
constexpr int maxPutAttempts = 3;

}  // namespace

std::shared_ptr<DirectUpload> DirectUpload::make(Engine& engine, std::string uploadId,
                                                 std::vector<std::int64_t> order) {
    return std::shared_ptr<DirectUpload>(new DirectUpload(engine, std::move(uploadId), std::move(order)));
}

DirectUpload::DirectUpload(Engine& engine, std::string uploadId, std::vector<std::int64_t> order)
    : engine_(engine), uploadId_(std::move(uploadId)), order_(std::move(order)) {
    // If a part number appears twice in the order, its last index is kept.
    for (std::size_t i = 0; i < order_.size(); ++i) position_[order_[i]] = i;
    const std::stop_token maker = currentStopToken();
    if (maker.stop_possible()) stopLink_.emplace(maker, tasks::detail::ForwardStop{stop_});
}

// Waits without cancelling, because the background tasks hold a plain pointer to this object. For
// a quick end, cancel() has to come first.
DirectUpload::~DirectUpload() { finish(); }

void DirectUpload::finish() {
    for (;;) {
        std::vector<Task<void>> running;
        {
            // The list is swapped out so that the waits run without lock_, which the tasks
            // themselves need in order to end. The loop repeats until no task was added in the
            // meantime.
            std::lock_guard guard(lock_);
            running.swap(background_);
        }
        if (running.empty()) return;
        for (const auto& task : running) task.wait();
    }
}

void DirectUpload::startBackground(std::function<void()> body) {
    // Called with lock_ held. The tasks are waited for by finish(), so `this` outlives them.
    std::erase_if(background_, [](const Task<void>& task) { return task.isFinished(); });
    background_.push_back(Task<void>::spawnChildOf(stop_.get_token(), std::move(body)));
}

bool DirectUpload::fellBack() const {
    std::lock_guard guard(lock_);
    return fellBack_;
}

// A copy taken under the lock. Only put() adds to this set, so parts that went through the service
// are not in it.
std::set<std::int64_t> DirectUpload::sentParts() const {
    std::lock_guard guard(lock_);
    return sent_;
}

// Parts in a report that is on its way are not counted: they leave the queue before the request
// and return only if it fails.
std::size_t DirectUpload::unreportedCount() const {
    std::lock_guard guard(lock_);
    return unreported_.size();
}

bool DirectUpload::isFreshLocked(std::int64_t n, std::int64_t nowMs) const {
    const auto it = urls_.find(n);
    // A link whose time equals nowMs already counts as expired.
    return it != urls_.end() && it->second.validUntilMs > nowMs;
}

std::vector<std::int64_t> DirectUpload::missingLocked(std::int64_t n, std::int64_t nowMs) const {
    std::vector<std::int64_t> parts;
    // Leaves one place for n, which is added below even if it was sent or has a valid link. With
    // parts 1 to 100 in order, none sent, no links and n = 80, the result is 1 to 63 and then 80.
    for (std::size_t i = cursor_; i < order_.size() && parts.size() < maxPartsPerUrlRequest - 1; ++i) {
        const auto part = order_[i];
        if (part == n || sent_.count(part) != 0 || isFreshLocked(part, nowMs)) continue;
        parts.push_back(part);
    }
    parts.push_back(n);
    const auto rank = [&](std::int64_t part) {
        const auto it = position_.find(part);
        // A part that is not in the order sorts last.
        return it == position_.end() ? order_.size() : it->second;
    };
    std::stable_sort(parts.begin(), parts.end(),
                     [&](std::int64_t a, std::int64_t b) { return rank(a) < rank(b); });
    return parts;
}

std::vector<std::int64_t> DirectUpload::missing(std::int64_t n) {
    const auto now = Clock::nowMs();
    std::lock_guard guard(lock_);
    return missingLocked(n, now);
}

void DirectUpload::markSentLocked(std::int64_t n) {
    // The cursor passes only an unbroken run of sent parts, so later scans can start there. With
    // order 1, 2, 3, sending 2 first leaves it at 0; sending 1 then moves it to 2.
    sent_.insert(n);
    while (cursor_ < order_.size() && sent_.count(order_[cursor_]) != 0) ++cursor_;
}

std::shared_ptr<DirectUpload::Fetch> DirectUpload::startFetchLocked(std::vector<std::int64_t> parts) {
    auto fetch = std::make_shared<Fetch>();
    // Set while the caller still holds lock_, so other lanes join this fetch instead of starting a
    // second one.
    fetching_ = fetch;
    startBackground([this, parts = std::move(parts), fetch] {
        this->fetch(parts);
        std::lock_guard guard(lock_);
        if (fetching_ == fetch) fetching_.reset();
        // Changed under lock_ and before the notification, so a waiter cannot miss it between its
        // check and its sleep.
        fetch->done = true;
        fetchEnded_.notify_all();
    });
    return fetch;
}

void DirectUpload::waitForFetch(const std::shared_ptr<Fetch>& fetch) {
    std::unique_lock guard(lock_);
    // The condition variable serves all fetches in turn, so the test is on this fetch's own flag.
    // The shared pointer keeps that flag alive after fetching_ is cleared.
    waitCancellable(guard, fetchEnded_, [&] { return fetch->done; });
}

void DirectUpload::fetch(const std::vector<std::int64_t>& parts) {
    try {
        const auto answer = retryingTransient(3, [&] {
            try {
                return engine_.api().partURLs(uploadId_, parts);
            } catch (const APIError& error) {
                if (error.isNotImplemented()) throw Unavailable();
                throw;
            }
        });
        const auto validUntil = engine_.direct()->validUntil(answer.expiresAt);
        std::lock_guard guard(lock_);
        for (const auto& entry : answer.urls) {
            // A skipped entry leaves its part without a new link, so target() asks again.
            if (!isWebURL(entry.url)) continue;
            urls_[entry.n] = UrlEntry{entry.url, entry.size, validUntil};
        }
    } catch (const Unavailable&) {
        // Affects the whole server for a while, not just this upload.
        engine_.direct()->markUnsupported(engine_.api(), std::nullopt);
        std::lock_guard guard(lock_);
        fellBack_ = true;
    } catch (const CancellationError&) {
        // The upload is ending; the lanes waiting for links must not wait on.
        fallBack("cancelled", true);
    } catch (const std::exception& error) {
        // fallBack() takes lock_ itself. The guard in the try block has been released by the time
        // a handler runs.
        fallBack(std::string("no upload links: ") + error.what());
    }
}

void DirectUpload::prefetch() {
    const auto now = Clock::nowMs();
    std::lock_guard guard(lock_);
    // One fetch at a time; after a fallback, links are of no more use.
    if (fellBack_ || fetching_) return;
    std::size_t looked = 0;
    for (std::size_t i = cursor_; i < order_.size() && looked < lookAhead; ++i) {
        const auto part = order_[i];
        if (sent_.count(part) != 0) continue;
        ++looked;
        // With parts 1 to 200 in order, links held for 1 to 64 and 1 to 49 sent, the 16 unsent
        // parts looked at are 50 to 65. Part 65 has no link, so 65 to 128 are requested before a
        // lane has to wait for them.
        if (!isFreshLocked(part, now)) {
            startFetchLocked(missingLocked(part, now));
            return;
        }
    }
}

std::optional<DirectUpload::Target> DirectUpload::target(std::int64_t n, bool refresh) {
    if (refresh) {
        std::lock_guard guard(lock_);
        // Without this the refused link would still count as valid and be handed out again.
        urls_.erase(n);
    }
    int waits = 0;
    for (;;) {
        std::optional<Target> have;
        std::shared_ptr<Fetch> wait;
        {
            const auto now = Clock::nowMs();
            std::lock_guard guard(lock_);
            if (fellBack_) return std::nullopt;
            if (isFreshLocked(n, now)) {
                const auto& entry = urls_.at(n);
                have = Target{entry.url, entry.size};
            } else {
                // A fetch already running may have been started for other parts and not cover n,
                // so the loop checks again after the wait.
                wait = fetching_ ? fetching_ : startFetchLocked(missingLocked(n, now));
            }
        }
        if (have) {
            // Called after the guard is gone, since prefetch() locks lock_ too.
            prefetch();
            return have;
        }
        waitForFetch(wait);
        if (waits == maxFetchWaits) {
            fallBack("the server sent no link for part " + std::to_string(n));
            return std::nullopt;
        }
        ++waits;
    }
}

std::string DirectUpload::put(std::int64_t n, std::string_view body) {
    const Engine::Options tuning = engine_.options();
    int attempt = 1;
    double wait = tuning.directPutFirstWaitSeconds;
    bool refreshed = false;
    bool refresh = false;
    // With a first wait of 0.5 the pauses are 500 ms and then 1000 ms; three attempts leave room
    // for no more.
    const auto pause = [&] {
        sleepFor(std::chrono::milliseconds(static_cast<std::int64_t>(wait * 1000.0)));
        ++attempt;
        wait *= 2;
    };
    for (;;) {
        const auto where = target(n, refresh);
        refresh = false;
        if (!where) throw Failure("direct uploads are off for this upload");
        const auto length = static_cast<std::int64_t>(body.size());
        // Checked before anything is sent. A mismatch ends direct sending for the whole upload,
        // not just for this part.
        if (length != where->size) {
            fallBack("part " + std::to_string(n) + " is " + std::to_string(length) +
                     " bytes, the server expects " + std::to_string(where->size));
            throw Failure("size mismatch");
        }
        const auto answer = upload_support::putPart(engine_, where->url, body, tuning.directPutTimeoutSeconds);
        // Cancellation leaves fellBack_ as it is and is not retried.
        if (answer.cancelled) throw CancellationError();
        if (answer.transportFailure) {
            if (attempt < maxPutAttempts) {
                pause();
                continue;
            }
            fallBack(answer.reason);
            throw Failure(answer.reason);
        }
        if (answer.status >= 200 && answer.status <= 299) {
            const auto tag = answer.etag ? DirectTransport::bareETag(*answer.etag) : std::string();
            // Without a tag the part is not marked as sent, although storage accepted it.
            if (!tag.empty()) {
                std::lock_guard guard(lock_);
                markSentLocked(n);
                return tag;
            }
            fallBack("storage sent no ETag");
            throw Failure("storage sent no ETag");
        }
        const std::string reason = "storage answered " + std::to_string(answer.status);
        bool retryable = APIError::busyOrFailing(answer.status);
        if (answer.status == 403) {
            if (!refreshed) {
                // The first refusal may only mean an outdated link, so it costs an attempt but no
                // pause. If it comes on the third attempt, no fresh link can be tried, and only
                // this upload falls back, not the server.
                if (attempt == maxPutAttempts) {
                    fallBack(reason);
                    throw Failure(reason);
                }
                ++attempt;
                refreshed = true;
                refresh = true;
                continue;
            }
            // Storage refuses even a fresh link: no point trying this server directly for a while.
            engine_.direct()->markUnsupported(engine_.api(), std::string("storage refused fresh upload links"));
            {
                std::lock_guard guard(lock_);
                fellBack_ = true;
            }
            retryable = true;
        }
        if (retryable && attempt <= maxPutAttempts - 1) {
            pause();
            continue;
        }
        fallBack(reason);
        throw Failure(reason);
    }
}

void DirectUpload::fallBack(const std::string& reason, bool quietly) {
    bool wasSet = false;
    {
        std::lock_guard guard(lock_);
        wasSet = fellBack_;
        fellBack_ = true;
    }
    // Only the call that sets the flag can log, so several failing lanes give one line. A quiet
    // first call also silences later ones.
    if (wasSet || quietly) return;
    engine_.direct()->log("Upload " + uploadId_.substr(0, 6) + ": sending the rest through the server (" +
                                     reason + ")");
}

void DirectUpload::record(UploadPart part) {
    std::lock_guard guard(lock_);
    unreported_.push_back(std::move(part));
    // The flag allows one background report at a time. Parts queued while it runs are picked up by
    // its loop, or wait for the next record() or flush().
    if (unreported_.size() < backgroundReportEvery || flushScheduled_) return;
    flushScheduled_ = true;
    startBackground([this] {
        try {
            flush();
        } catch (...) {
            // The batch is back at the front of the queue and goes with the next report.
        }
        std::lock_guard inner(lock_);
        flushScheduled_ = false;
    });
}

void DirectUpload::flush() {
    // The report lock covers the whole emptying of the queue, requests included, while lanes can
    // go on queueing under lock_.
    reportLock_.withLock([&] { flushHoldingReportLock(); });
}

void DirectUpload::flushHoldingReportLock() {
    for (;;) {
        std::vector<UploadPart> batch;
        {
            std::lock_guard guard(lock_);
            // 2500 queued parts go out as 1000, 1000 and 500; the next empty batch ends the loop.
            const auto take = std::min(reportBatch, unreported_.size());
            batch.assign(unreported_.begin(), unreported_.begin() + static_cast<std::ptrdiff_t>(take));
            unreported_.erase(unreported_.begin(), unreported_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (batch.empty()) return;
        try {
            retryingTransient(4, [&] {
                engine_.api().recordParts(uploadId_, batch);
                return 0;
            });
        } catch (...) {
            std::lock_guard guard(lock_);
            // Puts the failed batch back ahead of parts queued since, which keeps the order.
            // Batches reported earlier in this call stay out of the queue.
            unreported_.insert(unreported_.begin(), batch.begin(), batch.end());
            throw;
        }
    }
}

}  // namespace vt

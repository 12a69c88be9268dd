#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "framework/engine/AsyncLock.h"
#include "platform/Error.h"
#include "platform/tasks/Task.h"

namespace vt {

class Engine;

// Sends the parts of one upload straight to storage through signed part URLs, and reports the
// stored parts to the service in batches so it can assemble the content. The first failure that
// its own retries do not cure switches the rest of the upload to the service for good.
//
// Shared by reference between the upload call and its lanes. Background work (the part-URL
// fetch and the batched reports) runs in child tasks of the task that made the upload (not of a
// lane, so a lane's end does not stop them): cancelling that task, or cancel(), cancels them.
// finish() waits for them, and the upload call runs it before the object goes away.
class DirectUpload : public std::enable_shared_from_this<DirectUpload> {
public:
    // A part that could not be stored directly; never reaches the user (the part goes through
    // the service instead). The reason is safe to log: it never holds a signed URL.
    class Failure : public Error {
    public:
        explicit Failure(std::string reason) : Error(reason), reason_(std::move(reason)) {}
        const std::string& reason() const noexcept { return reason_; }

    private:
        std::string reason_;
    };

    // The service offers no signed part URLs (it answered 501).
    class Unavailable : public Error {
    public:
        Unavailable() : Error("The server offers no direct uploads.") {}
    };

    struct Target {
        std::string url;
        std::int64_t size = 0;
    };

    static std::shared_ptr<DirectUpload> make(Engine& engine, std::string uploadId,
                                              std::vector<std::int64_t> order);
    ~DirectUpload();
    DirectUpload(const DirectUpload&) = delete;
    DirectUpload& operator=(const DirectUpload&) = delete;

    // Stores one encrypted part body; gives the bare entity tag that storage answered with.
    // Throws Failure (the caller sends the part through the service) or CancellationError.
    std::string put(std::int64_t n, std::string_view body);
    // Queues a stored part for reporting; every 16 queued parts start a background report.
    void record(UploadPart part);
    // Reports every queued part, in batches of up to 1000, under the report lock.
    void flush();
    // The report body without taking the report lock (the caller holds it).
    void flushHoldingReportLock();

    // The URL and expected size for a part, or none once the upload has fallen back.
    std::optional<Target> target(std::int64_t n, bool refresh);
    // The part numbers to ask URLs for together with n: at most 64, in send order.
    std::vector<std::int64_t> missing(std::int64_t n);
    void fallBack(const std::string& reason, bool quietly = false);

    AsyncLock& reportLock() { return reportLock_; }
    bool fellBack() const;
    std::set<std::int64_t> sentParts() const;
    std::size_t unreportedCount() const;
    const std::string& uploadId() const { return uploadId_; }

    // Waits for the background fetch and report to end. Safe to call more than once.
    void finish();
    // Cancels the background work (a cancelled upload does not wait for a slow answer to it).
    void cancel() noexcept { stop_.request_stop(); }

private:
    struct UrlEntry {
        std::string url;
        std::int64_t size = 0;
        std::int64_t validUntilMs = 0;
    };
    // One part-URL fetch; waiters block on it until it ends.
    struct Fetch {
        bool done = false;
    };

    DirectUpload(Engine& engine, std::string uploadId, std::vector<std::int64_t> order);

    bool isFreshLocked(std::int64_t n, std::int64_t nowMs) const;
    std::vector<std::int64_t> missingLocked(std::int64_t n, std::int64_t nowMs) const;
    void markSentLocked(std::int64_t n);
    std::shared_ptr<Fetch> startFetchLocked(std::vector<std::int64_t> parts);
    void prefetch();
    void fetch(const std::vector<std::int64_t>& parts);
    void startBackground(std::function<void()> body);
    void waitForFetch(const std::shared_ptr<Fetch>& fetch);

    Engine& engine_;
    const std::string uploadId_;
    const std::vector<std::int64_t> order_;
    std::map<std::int64_t, std::size_t> position_;

    mutable std::mutex lock_;
    std::condition_variable fetchEnded_;
    std::map<std::int64_t, UrlEntry> urls_;
    std::set<std::int64_t> sent_;
    std::size_t cursor_ = 0;
    std::shared_ptr<Fetch> fetching_;
    bool fellBack_ = false;
    std::vector<UploadPart> unreported_;
    bool flushScheduled_ = false;
    std::vector<Task<void>> background_;
    std::stop_source stop_;
    tasks::detail::StopLink stopLink_;  // the making task's cancellation, forwarded to stop_

    AsyncLock reportLock_;
};

}  // namespace vt

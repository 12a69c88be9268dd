/*
 * Keeps a request's unit counts and cancellation state under one mutex, so that any thread may
 * read or change them. The count setters wake waitUntilFinished(), while cancel() and
 * setCancellationHandler() settle between them, through cancelled_ and handlerRan_, which one runs
 * the handler.
 */
#include "platform/fileprovider/Progress.h"

#include <utility>

namespace vt::fp {

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        total_ = count;
    }
    changed_.notify_all();
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = count;
    }
    changed_.notify_all();
}

bool Progress::waitUntilFinished(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A total of 0 or less never counts as finished, so such a wait lasts the whole limit unless a
    // total is set meanwhile. Cancelling does not end the wait.
    return changed_.wait_for(lock, limit, [this] { return total_ > 0 && completed_ >= total_; });
}

double Progress::fractionCompleted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ <= 0) return 0.0;
    return static_cast<double>(completed_) / static_cast<double>(total_);
}

bool Progress::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void Progress::cancel() {
    std::function<void()> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        if (handler_ && !handlerRan_) {
            handlerRan_ = true;
            run = std::move(handler_);
            // A moved-from std::function has an unspecified value, so the field is emptied
            // explicitly.
            handler_ = nullptr;
        }
    }
    if (run) run();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    std::function<void()> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) {
            // Reached with handlerRan_ false when cancel() found no handler: the late one then
            // runs here.
            if (handlerRan_ || !handler) return;
            handlerRan_ = true;
            run = std::move(handler);
        } else {
            handler_ = std::move(handler);
        }
    }
    if (run) run();
}

}  // namespace vt::fp

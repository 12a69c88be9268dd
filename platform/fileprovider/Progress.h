#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vt::fp {

// The progress of one request, shared by the system (which reads it and may cancel it) and the
// extension (which sizes and advances it), from any thread.
//
// The cancellation handler runs once: when cancel() is called, or at once when it is set on a
// progress that is already cancelled. It never runs under the progress's lock.
class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount) {
        return std::make_shared<Progress>(totalUnitCount);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);
    // completed / total, 0 while the total is not above 0.
    double fractionCompleted() const;

    // Waits (up to the limit) until the completed count reaches the total: what the system
    // learns by observing the progress. Returns whether it did.
    bool waitUntilFinished(std::chrono::milliseconds limit) const;

    bool isCancelled() const;
    void cancel();
    void setCancellationHandler(std::function<void()> handler);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    bool handlerRan_ = false;
    std::function<void()> handler_;
};

}  // namespace vt::fp

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace vt {

// The engine's upload bandwidth cap: a token bucket holding at most one second's worth of
// bytes. Every part of every upload of one engine consumes its encrypted length here before
// it is sent, so parts leave at the cap's pace however many lanes call at once.
//
// A rate that is absent, zero, negative or not a finite number means no cap.
class RateLimiter {
public:
    explicit RateLimiter(std::optional<double> bytesPerSecond);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Replaces the rate only; the bucket keeps its level and its time.
    void set(std::optional<double> bytesPerSecond);

    // Returns when the caller may send that many bytes. Never fails: a cancelled wait ends
    // early and quietly, and the debt stays in the bucket for the callers that follow.
    void consume(std::int64_t bytes);

    std::optional<double> bytesPerSecond() const;
    // Bytes that may be sent without waiting; negative while callers owe time.
    double available() const;

    // The longest single wait, so an absurdly small rate cannot overflow the sleep.
    static constexpr std::int64_t maxWaitNanoseconds = 3600LL * 1000 * 1000 * 1000;

private:
    // Held only for the bucket update, never across the sleep.
    mutable std::mutex mutex_;
    std::optional<double> rate_;
    double available_ = 0;
    std::int64_t lastMs_;
};

}  // namespace vt

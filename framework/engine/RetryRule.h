#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace vt {

// The one retry rule for transient service failures. The API client never retries; the few
// calls that move contents or a transfer's bookkeeping wrap themselves in retryingTransient.
class RetryRule {
public:
    RetryRule() = delete;

    // The wait after the first failed attempt; every further wait is twice the one before.
    static constexpr std::uint64_t firstWaitNs = 500'000'000;

    // Whether a later attempt may cure the failure: the service unreachable (NetworkError), an
    // answer of 429, 500 or above, or none at all (APIError status 0), or a transport failure
    // that is not a cancellation. Everything else (other statuses, decoding, crypto and engine
    // failures, cancellation) is final.
    static bool isTransient(const std::exception_ptr& error) noexcept;

    // How the rule waits between attempts. The default is the task's cancellable sleep on the
    // settable Clock; tests may put in a shorter wait. A replacement must still throw
    // CancellationError when the task is cancelled.
    using Wait = std::function<void(std::chrono::nanoseconds)>;
    static void setWait(Wait wait);  // an empty function restores the default
    static void wait(std::chrono::nanoseconds span);
};

// Runs call until it succeeds, fails for good, or has failed `attempts` times (at least one
// attempt is made). Waits of 0.5 s, 1 s, 2 s, ... separate the attempts. The error of the last
// attempt reaches the caller unchanged; a cancelled wait ends the rule with CancellationError.
template <typename Call>
auto retryingTransient(int attempts, Call&& call) -> std::invoke_result_t<Call&> {
    std::uint64_t waitNs = RetryRule::firstWaitNs;
    for (int attempt = 1;; ++attempt) {
        try {
            return call();
        } catch (...) {
            if (attempt >= attempts || !RetryRule::isTransient(std::current_exception())) throw;
        }
        RetryRule::wait(std::chrono::nanoseconds(waitNs));
        waitNs *= 2;
    }
}

}  // namespace vt

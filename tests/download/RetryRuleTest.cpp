/*
 * Checks how RetryRule splits errors into transient and final ones, and how retryingTransient
 * spends its attempts and waits on them. The first two tests walk tables. RecordedWaits replaces
 * the static wait hook, so those runs end at once and their requested waits can be compared
 * exactly. The last test keeps the default wait instead: a task retries on a frozen clock while
 * the test thread moves that clock forward and then cancels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/EngineError.h"
#include "framework/engine/RetryRule.h"
#include "platform/json/Json.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"

namespace vt {
namespace {

using std::chrono::nanoseconds;

// Returned as an exception_ptr so that one helper serves both tables: isTransient inspects the
// pointer, while the attempts test rethrows it.
std::exception_ptr apiError(std::int64_t status) {
    return std::make_exception_ptr(APIError(status, "http_" + std::to_string(status), "status"));
}

// Records the waits the rule asks for instead of sleeping them; still honours cancellation.
class RecordedWaits {
public:
    // The hook captures this, so the object must outlive every retry that may still wait. Keep one
    // instance alive at a time, because the destructor clears the hook and does not restore an
    // earlier one.
    RecordedWaits() {
        RetryRule::setWait([this](nanoseconds span) {
            // Comes before the recording, so a wait that is already cancelled throws and leaves no
            // entry behind.
            checkCancellation();
            std::lock_guard<std::mutex> guard(mutex_);
            waits_.push_back(span.count());
        });
    }
    // Without this the hook would keep pointing at a destroyed object, and the cancellation test
    // further down would not get the default wait it depends on.
    ~RecordedWaits() { RetryRule::setWait(nullptr); }
    std::vector<std::int64_t> waits() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> waits_;
};

struct Classification {
    const char* name;
    // A factory, so each row builds its error when it is checked. It may also return a null
    // pointer, which counts as not transient.
    std::function<std::exception_ptr()> error;
    bool transient;
};

TEST(RetryRule, ClassifiesFailures) {
    // The rows sit on both sides of each edge: 428 and 430 are final while 429 between them is
    // transient, and 499 is final while 500 is transient. Status 0 counts as transient too.
    const std::vector<Classification> cases = {
        {"network error", [] { return std::make_exception_ptr(NetworkError::offline()); }, true},
        {"status 0", [] { return apiError(0); }, true},
        {"status 429", [] { return apiError(429); }, true},
        {"status 500", [] { return apiError(500); }, true},
        {"status 501", [] { return apiError(501); }, true},
        {"status 502", [] { return apiError(502); }, true},
        {"status 503", [] { return apiError(503); }, true},
        {"status 400", [] { return apiError(400); }, false},
        {"status 401", [] { return apiError(401); }, false},
        {"status 403", [] { return apiError(403); }, false},
        {"status 404", [] { return apiError(404); }, false},
        {"status 409", [] { return apiError(409); }, false},
        {"status 428", [] { return apiError(428); }, false},
        {"status 430", [] { return apiError(430); }, false},
        {"status 499", [] { return apiError(499); }, false},
        {"failed secure connection",
         [] { return std::make_exception_ptr(net::TransportError(net::TransportFailure::secureConnection, 35, "tls")); },
         true},
        {"other transport failure",
         [] { return std::make_exception_ptr(net::TransportError(net::TransportFailure::other, 1, "other")); }, true},
        {"cancellation", [] { return std::make_exception_ptr(CancellationError()); }, false},
        {"decoding failure", [] { return std::make_exception_ptr(json::DecodeError("bad answer")); }, false},
        {"engine error", [] { return std::make_exception_ptr(EngineError::integrity("broken")); }, false},
        {"crypto error",
         [] { return std::make_exception_ptr(VTCrypto::CryptoError(VTCrypto::CryptoError::Code::decryptFailed)); }, false},
        {"foreign error", [] { return std::make_exception_ptr(std::runtime_error("elsewhere")); }, false},
        {"no error", [] { return std::exception_ptr(); }, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryRule::isTransient(c.error()), c.transient) << c.name;
    }
}

struct RetryRun {
    const char* name;
    int attempts;
    // Needs an entry for each expected call: one call too many makes at() throw std::out_of_range,
    // which the APIError handler does not catch, so the test fails.
    std::vector<std::int64_t> failures;  // status of each failing attempt in turn; -1 succeeds
    int calls;
    // The wait doubles from half a second, and none follows the last attempt: four failing
    // attempts give three waits of 0.5, 1 and 2 s.
    std::vector<std::int64_t> waitsNs;
    std::int64_t reportedStatus;  // 0 ... status of the error that ends the run; -1 success
};

TEST(RetryRule, AttemptsAndWaits) {
    const std::vector<RetryRun> runs = {
        {"four transient failures at a four-attempt site", 4, {500, 502, 503, 504}, 4,
         {500'000'000, 1'000'000'000, 2'000'000'000}, 504},
        {"three transient failures at a three-attempt site", 3, {503, 429, 0}, 3, {500'000'000, 1'000'000'000}, 0},
        {"a transient failure, then success", 4, {503, -1}, 2, {500'000'000}, -1},
        {"success at once", 4, {-1}, 1, {}, -1},
        {"a final failure at once", 4, {404}, 1, {}, 404},
        {"a transient failure, then a final one", 4, {503, 409}, 2, {500'000'000}, 409},
        {"one attempt only", 1, {503}, 1, {}, 503},
    };
    for (const auto& run : runs) {
        // New for each row, so waits from one run are not counted in the next.
        RecordedWaits waits;
        int calls = 0;
        // Matches no row, neither a status nor the -1 for success, so a value left unset cannot
        // pass for a result.
        std::int64_t reported = -2;
        try {
            const int result = retryingTransient(run.attempts, [&] {
                // Counts the call before it can throw. With {503, -1} the first call reads index 0
                // and fails, the second reads index 1 and returns 7, leaving calls at 2.
                const std::int64_t status = run.failures.at(static_cast<std::size_t>(calls++));
                if (status >= 0) std::rethrow_exception(apiError(status));
                return 7;
            });
            EXPECT_EQ(result, 7) << run.name;
            reported = -1;
        } catch (const APIError& error) {
            // The last error arrives with its own type and status: {503, 409} reports 409,
            // although two of the four attempts were still unused.
            reported = error.status();
        }
        EXPECT_EQ(calls, run.calls) << run.name;
        EXPECT_EQ(waits.waits(), run.waitsNs) << run.name;
        EXPECT_EQ(reported, run.reportedStatus) << run.name;
    }
}

TEST(RetryRule, TransportFailuresRetryButCancellationDoesNot) {
    RecordedWaits waits;
    int calls = 0;
    // Two transport errors cost one wait each, then the cancellation ends the run on the third
    // call with a fourth attempt still left. The lambda never returns, so its result type is
    // spelled out.
    EXPECT_THROW(retryingTransient(4,
                                   [&]() -> int {
                                       ++calls;
                                       if (calls == 1) throw NetworkError::offline();
                                       if (calls == 2) {
                                           throw net::TransportError(net::TransportFailure::secureConnection, 35, "tls");
                                       }
                                       throw CancellationError();
                                   }),
                 CancellationError);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(waits.waits().size(), 2u);
}

// The default wait is the task's sleep on the settable clock: cancelling the task during the
// second wait ends the rule with the cancellation and makes no further call.
TEST(RetryRule, CancellationDuringAWaitEndsTheRule) {
    // Frozen before the task starts, so its waits run on a clock that this thread moves by hand.
    Clock::freeze(1'700'000'000'000);
    std::atomic<int> calls{0};
    auto task = Task<int>::spawn([&] {
        return retryingTransient(4, [&]() -> int {
            ++calls;
            throw APIError(503, "http_503", "busy");
        });
    });
    // Let the first wait (0.5 s of clock time) pass, then cancel during the second one.
    while (calls.load() < 2) {
        Clock::advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop stops moving the clock once it sees the second call, so the longer second wait is
    // still open when the cancellation comes.
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
    // Read after value() has thrown, when the task has ended and the count can no longer grow.
    EXPECT_EQ(calls.load(), 2);
    // The clock is shared static state; left frozen, it would affect tests that run later in this
    // process.
    Clock::reset();
}

}  // namespace
}  // namespace vt

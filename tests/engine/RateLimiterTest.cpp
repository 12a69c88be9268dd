#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "framework/engine/RateLimiter.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"
#include "testing/Eventually.h"
#include "testing/SettledSleepers.h"

namespace vt {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

class RateLimiterTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::freeze(kStart); }
    void TearDown() override { Clock::reset(); }

    // Generous: only a hung sleeper takes this long.
    static bool finishesSoon(const Task<void>& task) {
        return testing::eventually([&] { return task.isFinished(); }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(1));
    }
    // A sleeper that should still be asleep: once the `sleepers` expected to go on sleeping have
    // measured the clock again, one that ended early would be missing.
    static bool stillWaiting(const Task<void>& task, int sleepers = 1) {
        return testing::sleepersSettled(sleepers) && !task.isFinished();
    }
    // A sleeper measures its wait from the moment it starts sleeping, which comes a little after
    // its debt shows in the bucket: advancing the clock before then would shift its deadline.
    static void awaitDebtAndSleepers(const RateLimiter& limiter, double debt, int sleepers) {
        ASSERT_TRUE(testing::eventually(
            [&] { return limiter.available() == debt && Clock::waitingSleepers() == sleepers; },
            std::chrono::seconds(30), std::chrono::milliseconds(1)));
    }
};

TEST_F(RateLimiterTest, WorkedExampleOfTwoConsumersSharingTheDebt) {
    RateLimiter limiter(5'000'000.0);
    Clock::advance(1000);  // an idle second fills the bucket

    auto first = spawnTask([&] { limiter.consume(8'388'736); });
    ASSERT_NO_FATAL_FAILURE(awaitDebtAndSleepers(limiter, -3'388'736.0, 1));

    Clock::advance(100);
    auto second = spawnTask([&] { limiter.consume(8'388'736); });
    // (3,388,736 - 500,000 + 8,388,736) bytes owed: 2.2554944 s at the cap.
    ASSERT_NO_FATAL_FAILURE(awaitDebtAndSleepers(limiter, -11'277'472.0, 2));

    // The first waits 0.6777472 s from its start (rounded up to whole clock milliseconds).
    Clock::advance(577);
    EXPECT_TRUE(stillWaiting(first, 2));
    Clock::advance(1);
    EXPECT_TRUE(finishesSoon(first));

    // The second waits 2.2554944 s from its own start, 100 ms after the first.
    Clock::advance(2355 - 678);
    EXPECT_TRUE(stillWaiting(second));
    Clock::advance(1);
    EXPECT_TRUE(finishesSoon(second));
    first.value();
    second.value();
}

TEST_F(RateLimiterTest, WithoutAUsableRateNobodyWaitsAndTheBucketIsUntouched) {
    const std::optional<double> rates[] = {std::nullopt, 0.0, -5.0, std::nan(""),
                                           std::numeric_limits<double>::infinity()};
    for (const auto& rate : rates) {
        RateLimiter limiter(rate);
        Clock::advance(400);
        limiter.consume(1'000'000'000);  // would block for ever under a real cap: clock is frozen
        EXPECT_EQ(limiter.available(), 0.0);
        // The bucket's time was not moved either: the refill counts from construction.
        Clock::advance(100);
        limiter.set(1'000'000.0);
        limiter.consume(0);
        EXPECT_EQ(limiter.available(), 500'000.0) << (rate ? *rate : -1);
    }
}

TEST_F(RateLimiterTest, BucketHoldsAtMostOneSecondOfTheCurrentRate) {
    RateLimiter limiter(5'000'000.0);
    Clock::advance(3'600'000);  // an idle hour
    limiter.consume(0);
    EXPECT_EQ(limiter.available(), 5'000'000.0);

    // A lower rate takes effect at the next consume and clamps the bucket.
    limiter.set(1'000'000.0);
    EXPECT_EQ(limiter.available(), 5'000'000.0);
    Clock::advance(10);
    limiter.consume(0);
    EXPECT_EQ(limiter.available(), 1'000'000.0);

    // Taking 3 MB now owes 2 MB: two seconds at the new rate.
    auto task = spawnTask([&] { limiter.consume(3'000'000); });
    ASSERT_NO_FATAL_FAILURE(awaitDebtAndSleepers(limiter, -2'000'000.0, 1));
    Clock::advance(1999);
    EXPECT_TRUE(stillWaiting(task));
    Clock::advance(1);
    EXPECT_TRUE(finishesSoon(task));
}

TEST_F(RateLimiterTest, CancelledWaitEndsQuietlyAndLeavesTheDebt) {
    struct Case {
        double rate;
        std::int64_t bytes;
    };
    // The second rate is so small that its wait would overflow a nanosecond count.
    const Case cases[] = {{1'000'000.0, 10'000'000}, {1e-12, 1'000'000'000}};
    for (const auto& c : cases) {
        RateLimiter limiter(c.rate);
        auto task = spawnTask([&] { limiter.consume(c.bytes); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (limiter.available() >= 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(stillWaiting(task));
        task.cancel();
        ASSERT_TRUE(finishesSoon(task));
        EXPECT_NO_THROW(task.value());
        EXPECT_LT(limiter.available(), 0.0);
    }
}

}  // namespace
}  // namespace vt

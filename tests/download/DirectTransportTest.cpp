/*
 * Checks the state DirectTransport keeps for itself: its on/off switch, the time windows in which
 * it avoids direct transfers, its cache of content URLs, its counters and two small helpers. No
 * server is involved. Clients point at a loopback port where nothing listens, so a cached answer
 * comes back normally while a cache miss shows up as a thrown Error. Tests that depend on time
 * freeze the clock at t0 and move it by hand, which lets them check both sides of a limit exactly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/APIClient.h"
#include "framework/engine/DirectTransport.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"
#include "testing/LoopbackTools.h"
#include "tests/download/DownloadFixture.h"

namespace vt {
namespace {

// Times are in milliseconds, and expectations are written as offsets from this fixed instant.
constexpr std::int64_t t0 = 1'700'000'000'000;
constexpr std::int64_t second = 1000;
constexpr std::int64_t minute = 60 * second;

// A client of a server that is not there: any request it makes fails at once, so a test sees
// whether the transport answered from its tables or went to the network.
std::shared_ptr<APIClient> unreachableClient(const std::string& path = "/") {
    // The path becomes part of the base URL, so clients made with different paths count as
    // different servers even if both get the same port.
    return std::make_shared<APIClient>("http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + path,
                                       std::string("token"));
}

// Restores the real clock in its destructor, so a test that leaves early through a failed ASSERT
// doesn't hand a frozen clock to the next one.
class FrozenClock {
public:
    FrozenClock() { Clock::freeze(t0); }
    ~FrozenClock() { Clock::reset(); }
};

// Collects the transport's log lines.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback holds a pointer to this object, so the transport must not log after the object
    // is gone.
    void attach(DirectTransport& transport) {
        transport.setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back(line);
        });
    }
    // Returns a copy taken under the lock; a snapshot stays as it was when the transport logs
    // again later.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
};

// Only the exact text "0" switches direct transfers off. There is no trimming and no parsing as a
// number or a boolean, so " 0", "00" and "false" leave them on.
TEST(DirectTransport, SwitchFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true}, {"0", false}, {"", true}, {"1", true}, {"false", true}, {" 0", true}, {"00", true},
    };
    const auto api = unreachableClient();
    for (const auto& c : cases) {
        // Set before make() and kept until the end of the iteration, so both the construction and
        // the checks see this case's value.
        downloadtest::ScopedEnv env("VT_DIRECT", c.value);
        const auto transport = DirectTransport::make();
        EXPECT_EQ(transport->enabled(), c.enabled) << (c.value ? "\"" + *c.value + "\"" : "unset");
        EXPECT_EQ(transport->isSupported(*api), c.enabled);
        EXPECT_EQ(transport->readsAllowed(*api), c.enabled);
    }
    // A given switch wins over the environment.
    downloadtest::ScopedEnv off("VT_DIRECT", "0");
    EXPECT_TRUE(DirectTransport::make(nullptr, true)->enabled());
}

// An expiry in the future and at most two hours away is kept, less a one-minute margin: 7200 s
// gives 7140 s. Anything else is replaced by one hour from now, less the same margin: 7201 s gives
// 3540 s. A link 30 s away is kept too, so its validity ends 30 s in the past and it counts as
// expired at once. The smallest int64 is included because a plain expiresAt - now would overflow
// on it.
TEST(DirectTransport, SignedURLLifetimes) {
    FrozenClock clock;
    struct Case {
        const char* name;
        std::int64_t expiresAt;
        std::int64_t validUntil;
    };
    const std::vector<Case> cases = {
        {"two hours away", t0 + 7200 * second, t0 + 7140 * second},
        {"just past two hours", t0 + 7201 * second, t0 + 3540 * second},
        {"one hour away", t0 + 3600 * second, t0 + 3540 * second},
        {"30 s away", t0 + 30 * second, t0 - 30 * second},
        {"now", t0, t0 + 3540 * second},
        {"already past", t0 - 5 * minute, t0 + 3540 * second},
        {"far future", std::numeric_limits<std::int64_t>::max(), t0 + 3540 * second},
        {"far past", std::numeric_limits<std::int64_t>::min(), t0 + 3540 * second},
    };
    const auto transport = DirectTransport::make(nullptr, true);
    for (const auto& c : cases) {
        EXPECT_EQ(transport->validUntil(c.expiresAt), c.validUntil) << c.name;
    }
}

// The window runs one hour from the latest call. Marked at 0 and again at 30 minutes, the server
// is still avoided at 89 and allowed at 90; without the extension it would have been allowed from
// 60.
TEST(DirectTransport, MarkingAServerUnsupportedLogsOnceAndExtendsTheWindow) {
    FrozenClock clock;
    const auto transport = DirectTransport::make(nullptr, true);
    LogLines log;
    log.attach(*transport);
    const auto api = unreachableClient("/api/");
    const auto other = unreachableClient("/other/");

    transport->markUnsupported(*api);
    EXPECT_FALSE(transport->isSupported(*api));
    EXPECT_FALSE(transport->readsAllowed(*api));
    EXPECT_TRUE(transport->isSupported(*other)) << "each server keeps its own switch";

    Clock::advance(30 * minute);
    transport->markUnsupported(*api, std::string("storage said no"));
    Clock::advance(59 * minute);
    EXPECT_FALSE(transport->isSupported(*api)) << "the second call moved the end of the window";
    Clock::advance(1 * minute);
    EXPECT_TRUE(transport->isSupported(*api)) << "allowed again exactly one hour after the last call";

    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u) << "a burst of failures writes one line";
    // This is the first call's text, built from the base URL because no reason was given. The
    // second call's reason isn't logged, since the server was already marked.
    EXPECT_EQ(lines[0], api->baseURL() + " has no direct transfers; using the server for content for the next hour");

    transport->markUnsupported(*api, std::string("storage refused a fresh download link"));
    const auto after = log.all();
    ASSERT_EQ(after.size(), 2u) << "marking again after the window ended is a new change";
    EXPECT_EQ(after[1], "storage refused a fresh download link; using the server for content for the next hour");
}

TEST(DirectTransport, PausedReadsLeaveUploadsAllowed) {
    FrozenClock clock;
    const auto transport = DirectTransport::make(nullptr, true);
    LogLines log;
    log.attach(*transport);
    const auto api = unreachableClient();

    // Both calls fall on the same frozen instant, so they show that a repeated pause adds no log
    // line, not whether it lengthens the pause.
    transport->pauseReads(*api, "Connection refused");
    transport->pauseReads(*api, "Connection refused");
    EXPECT_TRUE(transport->isSupported(*api));
    EXPECT_FALSE(transport->readsAllowed(*api));
    // The pause lasts 300,000 ms: reads are still refused at 299,999 and allowed at exactly
    // 300,000.
    Clock::advance(300 * second - 1);
    EXPECT_FALSE(transport->readsAllowed(*api));
    Clock::advance(1);
    EXPECT_TRUE(transport->readsAllowed(*api));

    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Reading through the server for 300 s: storage couldn't be reached (Connection refused)");

    // The pause is over by now, so these refusals come from the switch alone.
    transport->setEnabled(false);
    EXPECT_FALSE(transport->isSupported(*api));
    EXPECT_FALSE(transport->readsAllowed(*api));
}

TEST(DirectTransport, DefaultLogWritesToTheDirectCategory) {
    // Must exist before the transport logs. No setLog call follows, which leaves the default
    // writer in place.
    LogCapture capture;
    const auto transport = DirectTransport::make(nullptr, true);
    const auto api = unreachableClient();
    transport->markUnsupported(*api, std::string("no storage"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "app.vantrel.kit");
    EXPECT_EQ(records[0].category, "direct");
    EXPECT_EQ(records[0].level, LogLevel::standard);
    EXPECT_EQ(records[0].message, "no storage; using the server for content for the next hour");
}

// Entries are kept per server and content id.
TEST(DirectTransport, CachedContentURLs) {
    FrozenClock clock;
    const auto transport = DirectTransport::make(nullptr, true);
    const auto api = unreachableClient("/a/");
    const auto other = unreachableClient("/b/");
    const std::string url = "http://127.0.0.1:1/storage/c1?sig=one";

    transport->storeContentURL(*api, "c1", url, t0 + minute);
    EXPECT_EQ(transport->contentURL(api, "c1"), url) << "a valid cached URL is answered without a request";
    EXPECT_THROW(transport->contentURL(other, "c1"), Error) << "another server's cache is its own";

    // Forgetting with a URL removes the entry only if it still holds that URL, so a caller whose
    // old link was refused can't throw away a newer one stored meanwhile.
    transport->forgetContentURL(*api, "c1", std::string("http://127.0.0.1:1/storage/c1?sig=newer"));
    EXPECT_EQ(transport->contentURL(api, "c1"), url) << "forgetting another URL leaves the cache alone";
    transport->forgetContentURL(*api, "c1", url);
    EXPECT_THROW(transport->contentURL(api, "c1"), Error);

    transport->storeContentURL(*api, "c2", url, t0 + minute);
    transport->forgetContentURL(*api, "c2");
    EXPECT_THROW(transport->contentURL(api, "c2"), Error) << "forgetting without a URL drops the entry";

    transport->storeContentURL(*api, "c3", url, t0 + minute);
    // The end time itself is already too late: an entry valid until t0 + 60,000 isn't served at t0
    // + 60,000.
    Clock::advance(minute);
    EXPECT_THROW(transport->contentURL(api, "c3"), Error) << "an expired entry is never served";
}

TEST(DirectTransport, Counters) {
    const auto transport = DirectTransport::make(nullptr, true);
    transport->countDirectPart();
    transport->countWorkerPart();
    // Counted twice so that swapped part counters would show, as {2, 1, 1, 1}.
    transport->countWorkerPart();
    transport->countDirectRead();
    transport->countWorkerRead();
    // The parentheses keep the preprocessor from splitting the braced list into separate macro
    // arguments at its commas.
    EXPECT_EQ(transport->stats(), (DirectTransport::Stats{1, 2, 1, 1}));
    transport->resetStats();
    EXPECT_EQ(transport->stats(), DirectTransport::Stats{});
}

// Spaces and tabs around the tag go first, then a W/ prefix, then one pair of quotes. Quotes are
// removed only as a pair, so a lone quote or an unclosed "abc stays as it is. A newline isn't
// trimmed, and because it hides the opening quote, that tag comes back whole.
TEST(DirectTransport, BareEntityTags) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"W/\"abc\"", "abc"}, {"\"abc\"", "abc"}, {"\"", "\""},        {" \t\"abc\" ", "abc"},
        {"abc", "abc"},       {"", ""},           {"\"\"", ""},        {" W/\"x\"", "x"},
        {"W/abc", "abc"},     {"\"abc", "\"abc"}, {"\n\"abc\"", "\n\"abc\""},
    };
    for (const auto& [tag, bare] : cases) {
        // The brackets make leading and trailing blanks visible in a failure message.
        EXPECT_EQ(DirectTransport::bareETag(tag), bare) << "[" << tag << "]";
    }
}

TEST(DirectTransport, RecognisesCancellation) {
    EXPECT_TRUE(DirectTransport::isCancellation(std::make_exception_ptr(CancellationError())));
    EXPECT_FALSE(DirectTransport::isCancellation(std::make_exception_ptr(Error("other"))));
    // A null exception_ptr has to be answered without rethrowing it, because
    // std::rethrow_exception requires a non-null pointer.
    EXPECT_FALSE(DirectTransport::isCancellation(std::exception_ptr()));
}

}  // namespace
}  // namespace vt

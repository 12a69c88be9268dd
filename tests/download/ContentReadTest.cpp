#include <chrono>
#include <functional>
#include <thread>

#include "tests/download/DownloadFixture.h"

#include "framework/api/APIClient.h"
#include "framework/engine/EngineError.h"
#include "platform/tasks/Task.h"
#include "testing/LoopbackTools.h"

namespace vt::downloadtest {
namespace {

using testing::Fault;

const char* const storagePath = "/storage/content/.*";
const char* const urlPath = "/v1/content/[^/]+/url";
const char* const servicePath = "/v1/content/[^/]+";

// A content-URL answer as the service would give it, pointing wherever the test wants.
Fault contentURLAnswer(const std::string& url) {
    api::ContentURL answer;
    answer.url = url;
    answer.expiresAt = Clock::nowMs() + 3'600'000;
    return Fault::withStatus(200, json::compactText(answer.toJson()));
}

class ContentReadTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        file = storeFile(2 * P + 100);
        contentId = *file.node.contentId;
        whole = VTCrypto::encryptedRange(0, 2, file.node.size);
        second = VTCrypto::encryptedRange(1, 1, file.node.size);
    }

    std::string expectedBytes(VTCrypto::ByteRange range) const {
        return file.encrypted.substr(static_cast<std::size_t>(range.lower),
                                     static_cast<std::size_t>(range.upper - range.lower + 1));
    }

    StoredFile file;
    std::string contentId;
    VTCrypto::ByteRange whole{};
    VTCrypto::ByteRange second{};
};

struct ReadCase {
    const char* name;
    std::function<void(testing::TestService&, DirectTransport&)> arrange;
    bool wholeRange;  // the whole content, else the second piece only
    std::int64_t directReads, workerReads;
    std::size_t urlRequests, storageRequests;
    bool supportedAfter, readsAllowedAfter;
    std::optional<std::string> logLine;  // "{server}" stands for the server key
    // A second read of the same range with no fault: the content-URL and storage requests it adds.
    std::size_t nextURLRequests, nextStorageRequests;
};

// How one direct read ends, fault by fault: the bytes are always the right ones, and where they
// came from, the requests made and what the transport remembers afterwards follow the rules.
TEST_F(ContentReadTest, DirectReadsAndTheirFallbacks) {
    const std::vector<ReadCase> cases = {
        {"storage answers", [](auto&, auto&) {}, true, 1, 0, 1, 1, true, true, std::nullopt, 0, 1},
        {"storage answers one byte short",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::truncated(1)); }, false, 0, 1, 1, 1, true, true,
         std::nullopt, 0, 1},
        {"storage refuses once", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::withStatus(403)); },
         false, 1, 0, 2, 2, true, true, std::nullopt, 0, 1},
        {"storage refuses a fresh link too",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::withStatus(403), 2); }, false, 0, 1, 2, 2, false,
         false, "storage refused a fresh download link; using the server for content for the next hour", 0, 0},
        {"storage has no such object", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::withStatus(404)); },
         false, 0, 1, 1, 1, true, true, std::nullopt, 1, 1},
        {"storage fails", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::withStatus(500)); }, false, 0,
         1, 1, 1, true, true, std::nullopt, 0, 1},
        {"storage ignores Range for the whole content",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::ignoringRange()); }, true, 1, 0, 1, 1, true, true,
         std::nullopt, 0, 1},
        {"storage ignores Range for a later piece",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::ignoringRange()); }, false, 0, 1, 1, 1, true,
         true, std::nullopt, 0, 1},
        {"storage drops the connection",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", storagePath, Fault::dropConnection()); }, false, 0, 1, 1, 1, true,
         false, std::nullopt, 0, 0},
        {"storage cannot be reached",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) {
             service.addFault("GET", urlPath,
                                 contentURLAnswer("http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) +
                                                  "/storage/content/x?expires=1&sig=abc"));
         },
         false, 0, 1, 1, 0, true, false, std::nullopt, 0, 0},
        {"no direct reads offered", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.setDirectReads(false); }, false, 0, 1, 1, 0, false, false,
         "{server} has no direct transfers; using the server for content for the next hour", 0, 0},
        {"the content-URL request fails",
         [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", urlPath, Fault::error(503, "unavailable")); }, false, 0, 1, 1, 0,
         true, true, std::nullopt, 1, 1},
        {"the content URL is not a URL", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { service.addFault("GET", urlPath, contentURLAnswer("::")); },
         false, 0, 1, 1, 0, true, true, std::nullopt, 1, 1},
        {"the content URL is not http", [](testing::TestService& service, [[maybe_unused]] DirectTransport& transport) {
             service.addFault("GET", urlPath, contentURLAnswer("file:///etc/passwd"));
         },
         false, 0, 1, 1, 0, true, true, std::nullopt, 1, 1},
        {"direct transfers switched off", []([[maybe_unused]] testing::TestService& service, [[maybe_unused]] DirectTransport& transport) { transport.setEnabled(false); }, false, 0, 1, 0, 0, false,
         false, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = DirectTransport::make(nullptr, true);
        transport->setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(logMutex);
            logLines.push_back(line);
        });
        engine->setDirect(transport);
        service->setDirectReads(true);
        service->clearFaults();
        service->clearJournal();
        {
            std::lock_guard<std::mutex> guard(logMutex);
            logLines.clear();
        }
        c.arrange(*service, *transport);
        const auto range = c.wholeRange ? whole : second;

        EXPECT_TRUE(engine->readContent(contentId, range) == expectedBytes(range));
        EXPECT_EQ(transport->stats().directReads, c.directReads);
        EXPECT_EQ(transport->stats().workerReads, c.workerReads);
        EXPECT_EQ(contentURLRequests().size(), c.urlRequests);
        // Counted as they arrived: a dropped connection reaches the journal only after the
        // client has moved on.
        EXPECT_EQ(service->arrivals("GET", storagePath), c.storageRequests);
        EXPECT_EQ(serviceReads().size(), static_cast<std::size_t>(c.workerReads));
        EXPECT_EQ(transport->isSupported(engine->api()), c.supportedAfter);
        EXPECT_EQ(transport->readsAllowed(engine->api()), c.readsAllowedAfter);
        const auto lines = log();
        if (c.logLine) {
            std::string expected = *c.logLine;
            if (const auto at = expected.find("{server}"); at != std::string::npos) {
                expected.replace(at, 8, engine->api().baseURL());
            }
            EXPECT_EQ(lines, std::vector<std::string>{expected});
        } else if (!c.readsAllowedAfter && c.supportedAfter) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("Reading through the server for 300 s: storage couldn't be reached ("))
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        for (const auto& entry : storageReads()) {
            EXPECT_FALSE(entry.hasHeader("Authorization"));
            EXPECT_EQ(entry.header("Range"), "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper));
        }
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("sig="), std::string::npos) << "a signed URL reached the log: " << line;
        }

        // The same read again, with the service behaving.
        service->clearFaults();
        service->setDirectReads(true);
        const auto urlsBefore = contentURLRequests().size();
        // Counted as they arrive: the journal may take in the first read's dropped request later.
        const auto storageBefore = service->arrivals("GET", storagePath);
        EXPECT_TRUE(engine->readContent(contentId, range) == expectedBytes(range));
        EXPECT_EQ(contentURLRequests().size() - urlsBefore, c.nextURLRequests);
        EXPECT_EQ(service->arrivals("GET", storagePath) - storageBefore, c.nextStorageRequests);
    }
}

// A cached link that storage already considers expired (the clocks disagree) is refused with 403;
// one fresh link is fetched and the read still goes straight to storage.
TEST_F(ContentReadTest, AnExpiredLinkIsRefreshedOnce) {
    Clock::freeze(Clock::nowMs());
    // This device keeps links two minutes past their expiry.
    transport = DirectTransport::make(nullptr, true, {.expiryMargin = -120});
    engine->setDirect(transport);
    EXPECT_TRUE(engine->readContent(contentId, second) == expectedBytes(second));
    Clock::advance(3'650'000);  // past the link's hour, within this device's idea of it
    EXPECT_TRUE(engine->readContent(contentId, second) == expectedBytes(second));

    EXPECT_EQ(contentURLRequests().size(), 2u);
    const auto reads = storageReads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[1].status, 403);
    EXPECT_EQ(reads[2].status, 206);
    EXPECT_EQ(transport->stats().directReads, 2);
    EXPECT_EQ(transport->stats().workerReads, 0);
    EXPECT_TRUE(transport->isSupported(engine->api()));
}

// The service path passes its failures on unchanged and never retries by itself.
TEST_F(ContentReadTest, ServiceFailuresReachTheCallerUnchanged) {
    transport->setEnabled(false);
    service->addFault("GET", servicePath, Fault::error(503, "unavailable", "Try later."));
    try {
        engine->readContent(contentId, second);
        ADD_FAILURE() << "the read succeeded";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 503);
    }
    EXPECT_EQ(serviceReads().size(), 1u);
    EXPECT_EQ(transport->stats(), DirectTransport::Stats{});
}

// Concurrent readers of one content share one content-URL request, its success and its failure.
TEST_F(ContentReadTest, ConcurrentCallersShareOneFetch) {
    const auto api = std::make_shared<APIClient>(service->baseURL(), service->token());
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failing fetch" : "good fetch");
        service->clearJournal();
        Fault slow = fails ? Fault::error(500, "server_error") : Fault::delayed(std::chrono::milliseconds(300));
        slow.delay = std::chrono::milliseconds(300);
        service->addFault("GET", urlPath, slow);
        std::vector<Task<std::optional<std::string>>> callers;
        for (int i = 0; i < 6; ++i) {
            callers.push_back(Task<std::optional<std::string>>::spawn([&] { return transport->contentURL(api, contentId); }));
        }
        std::optional<std::string> first;
        for (auto& caller : callers) {
            if (fails) {
                EXPECT_THROW(caller.value(), APIError);
            } else {
                const auto url = caller.value();
                ASSERT_TRUE(url.has_value());
                if (!first) first = url;
                EXPECT_EQ(url, first);
            }
        }
        EXPECT_EQ(contentURLRequests().size(), 1u);
    }
    // After the failure nothing was cached: the good round above made a request of its own, and
    // its URL now serves without another one.
    service->clearJournal();
    EXPECT_TRUE(transport->contentURL(api, contentId).has_value());
    EXPECT_TRUE(contentURLRequests().empty());
}

// Cancelling a read that waits on storage ends it at once with the cancellation: no fallback to
// the service and no pause of direct reads.
TEST_F(ContentReadTest, CancellingADirectReadEndsIt) {
    service->addFault("GET", storagePath, Fault::delayed(std::chrono::seconds(30)), 0);
    auto task = Task<std::string>::spawn([&] { return engine->readContent(contentId, second); });
    // The read waits on storage: the cancellation ends a transfer under way, not one to come.
    ASSERT_TRUE(service->waitForArrivals("GET", storagePath, 1));
    const auto started = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(serviceReads().empty());
    EXPECT_TRUE(transport->readsAllowed(engine->api()));
    EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace vt::downloadtest

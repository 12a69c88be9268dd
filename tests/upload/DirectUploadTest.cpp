// Parts sent straight to storage: signed part URLs, storage faults and the fall-back to the
// service, part reports, and what must never leak (the bearer token, signed URLs).

#include <regex>
#include <set>

#include "platform/log/Log.h"
#include "platform/tasks/Task.h"
#include "tests/upload/UploadFixture.h"

namespace vt::uploadtest {
namespace {

// Rebuilds the whole log line, so a test matches both the upload and the reason. The line carries
// just the first six characters of the upload id, which is why the full id never matches.
std::string fallBackLine(const std::string& uploadId, const std::string& reason) {
    return "Upload " + uploadId.substr(0, 6) + ": sending the rest through the server (" + reason + ")";
}

std::size_t countOk(const std::vector<testing::JournalEntry>& entries) {
    std::size_t count = 0;
    for (const auto& entry : entries) count += entry.status >= 200 && entry.status < 300 ? 1 : 0;
    return count;
}

// Nothing a log line says may open the drive's storage or account.
void expectNoSecrets(const std::string& logged, const UploadEnvironment& env) {
    EXPECT_EQ(logged.find("sig="), std::string::npos) << logged;
    EXPECT_EQ(logged.find("/storage/"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(env.session.token), std::string::npos) << logged;
}

// Picks the link requests out of the upload's other posts, such as part reports and the
// completion. A path like `/v1/uploads/<id>/part-urls` has four segments with the action at index
// 3. The lists of part numbers come back in the order of the journal.
std::vector<json::Json> linkRequests(const testing::TestService& service) {
    std::vector<json::Json> out;
    for (const auto& post : service.requests("POST", "/v1/uploads/")) {
        if (post.segments.size() == 4 && post.segments[3] == "part-urls") out.push_back(post.json()["parts"]);
    }
    return out;
}

// Both ends are included: `numbers(65, 100)` holds 36 entries. The result stays an empty array,
// not null, when `from` is above `to`.
json::Json numbers(std::int64_t from, std::int64_t to) {
    json::Json out = json::Json::array();
    for (std::int64_t n = from; n <= to; ++n) out.push_back(n);
    return out;
}

// Links are asked for ahead of need, up to 64 parts a request, and not again while the next 16
// unsent parts have fresh ones.
TEST(DirectUpload, AsksForLinksInBatchesAheadOfNeed) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    // The session is started through the API and not by an engine upload, so nothing but this test
    // takes targets. With one piece per part, 100 MiB makes 100 parts.
    const auto session = env.engine->api().startUpload(std::nullopt, "root", "sealed", "tag", 100 * MiB, "key", 0, false);
    ASSERT_EQ(session.partCount, 100);
    std::vector<std::int64_t> order;
    for (std::int64_t n = 1; n <= 100; ++n) order.push_back(n);
    auto direct = DirectUpload::make(*env.engine, session.uploadId, order);
    env.service.clearJournal();

    for (std::int64_t n = 1; n <= 50; ++n) ASSERT_TRUE(direct->target(n, false)) << n;
    direct->finish();
    EXPECT_EQ(linkRequests(env.service), std::vector<json::Json>{numbers(1, 64)});

    // Part 65 is the first one outside the batch of 64, so taking it forces a second request. That
    // one ends at part 100, the last of the upload, and asks for 36 links instead of 64.
    const auto far = direct->target(65, false);
    ASSERT_TRUE(far);
    // The size is that of the encrypted part: 1048576 bytes of plaintext plus 16.
    EXPECT_EQ(far->size, 1048592);
    direct->finish();
    EXPECT_EQ(linkRequests(env.service), (std::vector<json::Json>{numbers(1, 64), numbers(65, 100)}));
    EXPECT_FALSE(direct->fellBack());
}

// Links that are stale on arrival never become usable: after six waits the upload falls back.
TEST(DirectUpload, LinksThatNeverTurnUpEndTheDirectPath) {
    UploadEnvironment env;
    env.engine->setOptions({.uploadLanes = 1});
    env.service.setPiecesPerPart(1);
    env.service.setSignedURLLifetime(std::chrono::seconds(30));
    const std::string bytes = patternBytes(2 * MiB, 30);
    LogCapture logs;
    const auto node = env.engine->upload(env.file("a.bin", bytes), "root", "a.bin");
    EXPECT_EQ(env.downloadPlaintext(node), bytes);
    // The six requests are for the whole upload, not for each of its two parts: once it has fallen
    // back, the second part doesn't start waiting again.
    EXPECT_EQ(linkRequests(env.service).size(), 6u);
    EXPECT_NE(logs.text().find("(the server sent no link for part "), std::string::npos) << logs.text();
    EXPECT_TRUE(env.service.requests("PUT", "/storage/").empty());
    EXPECT_EQ(env.direct->stats().workerParts, 2);
}

// Each row states how many requests reach storage and how many parts the service then stores. A
// 503 or 429 is tried three times on the first part before the fall-back, giving 3 and 3. A 400,
// or a 200 without an ETag, is not tried again, giving 1 and 3. A single 503 costs one extra
// request, giving 4 and 0.
TEST(DirectUpload, StorageFaultsFallBackToTheServiceForTheRestOfTheUpload) {
    struct FaultCase {
        const char* label;
        testing::Fault fault;
        int times;
        // A "-" stands for no fall-back at all, so the log must not hold the line.
        std::string reason;        // of the fall-back line; empty: the transport's own text
        std::size_t storagePuts;   // answered or not; a dropped connection may be tried again by the transport
        std::size_t servicePuts;   // of three parts
    };
    const std::vector<FaultCase> cases = {
        {"threeServiceUnavailable", testing::Fault::error(503, "unavailable"), 3, "storage answered 503", 3, 3},
        {"tooManyRequests", testing::Fault::error(429, "slow_down"), 3, "storage answered 429", 3, 3},
        {"refusedOnce", testing::Fault::error(400, "bad"), 1, "storage answered 400", 1, 3},
        {"noEntityTag", testing::Fault::withStatus(200, "", "text/plain"), 1, "storage sent no ETag", 1, 3},
        {"connectionDropped", testing::Fault::dropConnection(), 0, "", 3, 3},
        {"oneServiceUnavailableThenStored", testing::Fault::error(503, "unavailable"), 1, "-", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        // With one lane the parts go one after another, so the faults all hit the first part and
        // the request counts are exact. The short first wait keeps the retries from slowing the
        // test.
        env.engine->setOptions({.uploadLanes = 1, .directPutFirstWaitSeconds = 0.01});
        env.service.setPiecesPerPart(1);
        env.service.addFault("PUT", "/storage/.*", c.fault, c.times);
        // Eleven bytes short of 3 MiB still makes three parts, the last one smaller than the
        // others.
        const std::string bytes = patternBytes(3 * MiB - 11, 21);
        LogCapture logs;

        const auto node = env.engine->upload(env.file("d.bin", bytes), "root", "d.bin");

        EXPECT_EQ(env.downloadPlaintext(node), bytes);
        if (c.fault.kind == testing::Fault::Kind::drop) {
            EXPECT_GE(env.service.requests("PUT", "/storage/").size(), c.storagePuts);
        } else {
            EXPECT_EQ(env.service.requests("PUT", "/storage/").size(), c.storagePuts);
        }
        EXPECT_EQ(countOk(env.service.requests("PUT", "/v1/uploads/")), c.servicePuts);
        const auto stats = env.direct->stats();
        // A part counts once, under the route that stored it in the end; failed attempts add
        // nothing, so the two counts add up to three in each row.
        EXPECT_EQ(stats.directParts + stats.workerParts, 3);
        EXPECT_EQ(stats.workerParts, static_cast<std::int64_t>(c.servicePuts));
        const auto logged = logs.text();
        const auto ids = env.service.requests("POST", "/v1/uploads/");
        ASSERT_FALSE(ids.empty());
        const auto uploadId = ids.front().segments.at(2);
        // Without a fall-back line, the later search for a second one starts at `npos + 1`, which
        // wraps to 0. It then searches the whole log and still rightly finds nothing.
        if (c.reason == "-") {
            EXPECT_EQ(logged.find("sending the rest through the server"), std::string::npos) << logged;
        } else if (c.reason.empty()) {
            // The transport's wording isn't fixed, so the line is cut before its reason: 7
            // characters of "Upload ", 6 of the id, 2 of ": " and 35 up to "server" make 50.
            EXPECT_NE(logged.find(fallBackLine(uploadId, "").substr(0, 50)), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find(fallBackLine(uploadId, c.reason)), std::string::npos) << logged;
        }
        // One fall-back line at most, however many parts went through the service afterwards.
        EXPECT_EQ(logged.find("sending the rest", logged.find("sending the rest") + 1), std::string::npos);
        expectNoSecrets(logged, env);
        for (const auto& put : env.service.requests("PUT", "/storage/")) EXPECT_FALSE(put.hasHeader("Authorization"));
        // A fall-back concerns one upload; the server stays open for direct uploads.
        EXPECT_TRUE(env.direct->isSupported(env.engine->api()));
    }
}

// A 403 may only mean that the link went bad, so the part gets one new link. A second 403, on that
// fresh link, is held against the server: direct uploads are switched off for it and the parts go
// through the service.
TEST(DirectUpload, RefusedLinkIsFetchedAgainOnceThenTheServerIsSwitchedOff) {
    struct LinkCase {
        const char* label;
        int refusals;
        bool serverSwitchedOff;
        std::int64_t directParts;
    };
    // One lane means that both refusals hit part 1. After one refusal all three parts still go
    // direct; after two, none has been stored directly.
    for (const auto& c : {LinkCase{"refusedOnce", 1, false, 3}, LinkCase{"refusedTwice", 2, true, 0}}) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.engine->setOptions({.uploadLanes = 1, .directPutFirstWaitSeconds = 0.01});
        env.service.setPiecesPerPart(1);
        env.service.addFault("PUT", "/storage/.*", testing::Fault::error(403, "forbidden"), c.refusals);
        const std::string bytes = patternBytes(3 * MiB, 22);
        LogCapture logs;

        const auto node = env.engine->upload(env.file("d.bin", bytes), "root", "d.bin");

        EXPECT_EQ(env.downloadPlaintext(node), bytes);
        EXPECT_EQ(env.direct->stats().directParts, c.directParts);
        EXPECT_EQ(env.direct->isSupported(env.engine->api()), !c.serverSwitchedOff);
        // The refresh asked for a new link for the refused part alone.
        const auto linkRequests = env.service.requests("POST", "/v1/uploads/");
        std::vector<json::Json> asked;
        for (const auto& request : linkRequests) {
            if (request.segments.size() == 4 && request.segments[3] == "part-urls") asked.push_back(request.json()["parts"]);
        }
        // Stops the test here if the refresh never happened, since the checks below read
        // `asked[1]`.
        ASSERT_GE(asked.size(), 2u);
        EXPECT_EQ(asked[0], json::Json::array({1, 2, 3}));
        EXPECT_EQ(asked[1], json::Json::array({1}));
        if (c.serverSwitchedOff) {
            EXPECT_NE(logs.text().find("storage refused fresh upload links"), std::string::npos) << logs.text();
        }
        expectNoSecrets(logs.text(), env);
    }
}

// A server that can't hand out links is remembered as such after its first answer, so the second
// upload goes through the service from the start.
TEST(DirectUpload, ServerWithoutPartLinksIsNotAskedAgain) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.setDirectUploads(false);
    const std::string bytes = patternBytes(2 * MiB, 23);

    EXPECT_EQ(env.downloadPlaintext(env.engine->upload(env.file("a.bin", bytes), "root", "a.bin")), bytes);
    // 501 is not retried: one request, then every part through the service.
    EXPECT_EQ(env.service.requests("POST", "/v1/uploads/").size() - 1 /* completion */, 1u);
    EXPECT_FALSE(env.direct->isSupported(env.engine->api()));

    // Without this, the first upload's own link request would still be in the journal and fail the
    // loop below.
    env.service.clearJournal();
    EXPECT_EQ(env.downloadPlaintext(env.engine->upload(env.file("b.bin", bytes), "root", "b.bin")), bytes);
    for (const auto& post : env.service.requests("POST", "/v1/uploads/")) {
        EXPECT_NE(post.segments.back(), "part-urls");
    }
    // The counters run on across uploads, unlike the cleared journal: two parts from each of the
    // two uploads.
    EXPECT_EQ(env.direct->stats().workerParts, 4);
}

// The fault covers exactly three requests, so a fourth would have succeeded; the count of three
// shows that fetching gives up by then. Unlike a server without links, one that is busy stays open
// for direct uploads afterwards.
TEST(DirectUpload, TransientLinkFailuresAreRetriedThenTheUploadFallsBack) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.addFault("POST", "/v1/uploads/[^/]+/part-urls", testing::Fault::error(503, "unavailable", "Busy."), 3);
    const std::string bytes = patternBytes(2 * MiB, 24);
    LogCapture logs;
    EXPECT_EQ(env.downloadPlaintext(env.engine->upload(env.file("a.bin", bytes), "root", "a.bin")), bytes);
    std::size_t linkRequests = 0;
    for (const auto& post : env.service.requests("POST", "/v1/uploads/")) linkRequests += post.segments.back() == "part-urls";
    EXPECT_EQ(linkRequests, 3u);
    // The reason in the log is the message of the service's error, not its status or code.
    EXPECT_NE(logs.text().find("(no upload links: Busy.)"), std::string::npos) << logs.text();
    EXPECT_EQ(env.direct->stats().workerParts, 2);
    EXPECT_TRUE(env.direct->isSupported(env.engine->api()));
}

TEST(DirectUpload, StoredPartsAreReportedOnceEachInBatches) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    // 37 parts are more than two background batches of 16, and whole MiBs make all of them full
    // size, so one expected size fits every reported part.
    const std::string bytes = patternBytes(37 * MiB, 25);
    const auto node = env.engine->upload(env.file("a.bin", bytes), "root", "a.bin");
    EXPECT_EQ(env.downloadPlaintext(node), bytes);

    // A multiset keeps duplicates, so a part reported twice makes the comparison fail; a plain set
    // would hide it.
    std::multiset<std::int64_t> reported;
    std::size_t reports = 0;
    for (const auto& post : env.service.requests("POST", "/v1/uploads/")) {
        if (post.segments.size() != 4 || post.segments[3] != "parts") continue;
        ++reports;
        const auto body = post.json();
        for (const auto& part : body["parts"]) {
            reported.insert(part["n"].get<std::int64_t>());
            EXPECT_EQ(part["size"].get<std::int64_t>(), 1048592);
            EXPECT_FALSE(part["etag"].get<std::string>().empty());
            // HTTP puts an ETag in quotes; the report must carry the bare value.
            EXPECT_EQ(part["etag"].get<std::string>().find('"'), std::string::npos);
        }
    }
    std::multiset<std::int64_t> expected;
    for (std::int64_t n = 1; n <= 37; ++n) expected.insert(n);
    EXPECT_EQ(reported, expected);
    // At least one background report (every 16 parts) before the final one.
    EXPECT_GE(reports, 2u);
    // One request asks for up to 64 links: 37 parts need exactly one.
    std::size_t linkRequests = 0;
    for (const auto& post : env.service.requests("POST", "/v1/uploads/")) linkRequests += post.segments.back() == "part-urls";
    EXPECT_EQ(linkRequests, 1u);
}

TEST(DirectUpload, FailedFinalReportFailsTheUploadAndKeepsItResumable) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    // A count of 0 leaves the fault on for every report. With three parts the upload stays below a
    // background batch, so it is the final report that fails.
    env.service.addFault("POST", "/v1/uploads/[^/]+/parts", testing::Fault::error(400, "bad_request", "Nope."), 0);
    try {
        env.engine->upload(env.file("a.bin", patternBytes(3 * MiB, 26)), "root", "a.bin", {.transferId = "t"});
        ADD_FAILURE() << "the upload went through";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 400);
    }
    EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::failed);
    EXPECT_EQ(env.transfer("t")->error, std::optional<std::string>("Nope."));
    // The failed upload stays listed as pending in the mirror, which is what a later attempt needs
    // to pick it up.
    EXPECT_EQ(env.mirror->pendingUploads("").size(), 1u);
    EXPECT_TRUE(env.service.requests("POST", "/v1/uploads/").size() >= 1);
}

TEST(DirectUpload, StorageThatCannotAssembleGetsEveryPartAgainThroughTheService) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.addFault("POST", "/v1/uploads/[^/]+/complete",
                         testing::Fault::error(400, "assemble_failed", "Could not assemble.", std::nullopt,
                                               std::string("assemble_failed")),
                         1);
    // The odd byte makes a fourth part, so a complete re-send shows as four stored requests to the
    // service.
    const std::string bytes = patternBytes(3 * MiB + 1, 27);
    LogCapture logs;
    std::vector<std::int64_t> progress;
    const auto node =
        env.engine->upload(env.file("a.bin", bytes), "root", "a.bin",
                           {.progress = [&](const Engine::UploadProgress& p) { progress.push_back(p.sent); }});
    EXPECT_EQ(env.downloadPlaintext(node), bytes);
    EXPECT_EQ(countOk(env.service.requests("PUT", "/v1/uploads/")), 4u);
    EXPECT_FALSE(env.direct->isSupported(env.engine->api()));
    EXPECT_NE(logs.text().find("storage couldn't assemble parts sent to it directly"), std::string::npos) << logs.text();
    // The re-send counts again from nothing.
    ASSERT_GE(progress.size(), 9u);
    EXPECT_EQ(progress.back(), 3 * MiB + 1);
    // The sent count drops between these two calls, where the second pass begins. That position
    // fits one call at the start and one after each of the four parts. Code that shows progress
    // must therefore accept a falling value.
    EXPECT_LT(progress[5], progress[4]);
}

// Background work of a direct upload (link fetches, part reports) is cancelled with the upload:
// a cancelled upload returns without waiting for a slow answer to it.
TEST(DirectUpload, CancelledUploadDoesNotWaitForSlowBackgroundRequests) {
    struct CancelCase {
        const char* label;
        const char* slowPath;  // the request the service answers only much later
        bool byTask;           // cancel the upload's task, else through the polled callback
    };
    const std::vector<CancelCase> cases = {
        {"slowReportTaskCancelled", "/v1/uploads/[^/]+/parts", true},
        {"slowReportCallbackCancelled", "/v1/uploads/[^/]+/parts", false},
        {"slowLinksTaskCancelled", "/v1/uploads/[^/]+/part-urls", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.service.setPiecesPerPart(1);
        // Far longer than the upload takes otherwise; the service stops waiting when it ends.
        env.service.addFault("POST", c.slowPath, testing::Fault::delayed(std::chrono::seconds(30)), 0);
        // 20 parts are enough to set off a background report at 16 while the upload still has
        // parts to send.
        const auto path = env.file("a.bin", patternBytes(20 * MiB, 27));
        // Arrivals count a request as soon as it reaches the service, answered or not, so the
        // cancellation can be timed to fall while the slow request is open.
        const auto slowArrived = [&] { return env.service.arrivals("POST", c.slowPath) >= 1; };
        auto upload = spawnTask([&] {
            // In the task cases this callback stays false, so that the two ways of cancelling
            // can't be mistaken for each other.
            return env.engine->upload(path, "root", "a.bin", {.isCancelled = [&] { return !c.byTask && slowArrived(); }});
        });
        // Cancelling any earlier could end the upload before the slow request was made, and the
        // case would prove nothing.
        ASSERT_TRUE(env.service.waitForArrivals("POST", c.slowPath, 1));
        if (c.byTask) upload.cancel();
        // The two ways end in different exceptions: cancelling the task gives a
        // `CancellationError`, the polled callback an `EngineError` of kind `cancelled`. A caller
        // that uses both has to catch both.
        try {
            upload.value();
            ADD_FAILURE() << "the upload was not cancelled";
        } catch (const CancellationError&) {
            EXPECT_TRUE(c.byTask);
        } catch (const EngineError& error) {
            EXPECT_FALSE(c.byTask);
            EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
        }
        // The slow request is still unanswered: the upload did not wait for it.
        const std::regex slow(c.slowPath);
        // The journal lists a request here once it has been answered, so finding the slow path in
        // it would mean that the upload sat out the 30 seconds.
        for (const auto& post : env.service.requests("POST", "/v1/uploads/")) {
            // Joins the segments back into a path such as `/v1/uploads/<id>/parts`, because
            // `regex_match` has to match the whole string.
            std::string path;
            for (const auto& segment : post.segments) path += "/" + segment;
            EXPECT_FALSE(std::regex_match(path, slow)) << "the upload returned only after the slow answer";
        }
    }
}

}  // namespace
}  // namespace vt::uploadtest

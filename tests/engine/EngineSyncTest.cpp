#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/tasks/Task.h"
#include "testing/Eventually.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using Sync = EngineTest;
using testing::Fault;

constexpr const char* kFeed = "/?v1/changes";

template <typename Pred>
void waitUntil(Pred pred, const char* what) {
    ASSERT_TRUE(testing::eventually(pred, std::chrono::seconds(60), std::chrono::milliseconds(1))) << what;
}


TEST_F(Sync, SecondDeviceChangesBringTheMirrorToExactlyTheServiceTree) {
    const auto docs = remoteFolder("root", "Documents");
    const auto photos = remoteFolder("root", "Photos");
    const auto trip = remoteFolder(photos.id, "Trip");
    const auto report = remoteFile(docs.id, "Report.pdf", 1200);
    const auto notes = remoteFile(docs.id, "Notes.txt", 3);
    const auto beach = remoteFile(trip.id, "beach.jpg", 4096);
    remoteFile(trip.id, "dunes.jpg", 2048);
    const auto old = remoteFile("root", "old.zip", 10);

    clearTreeSignal();
    EXPECT_EQ(engine->sync(), static_cast<std::int64_t>(service->nodes().size()));
    EXPECT_TRUE(treeSignalled());
    expectMirrorMatchesService();
    EXPECT_EQ(mirror->cursor(), service->latestSeq());

    // The other device renames, moves, trashes a folder with its contents, purges and adds.
    remoteRename(report.id, "Report 2024.pdf");
    remoteMove(notes.id, photos.id, "Notes moved.txt");
    service->trashNode(trip.id);
    service->purgeNode(old.id);
    service->setModified(docs.id, 1'234'567);
    remoteFolder(docs.id, "Ünïcødé folder");
    const auto before = service->latestSeq();

    clearTreeSignal();
    const auto applied = engine->sync();
    EXPECT_GE(applied, 7);  // every changed node once: rename, move, three trashed, purge, date, add
    EXPECT_TRUE(treeSignalled());
    expectMirrorMatchesService();
    EXPECT_EQ(mirror->cursor(), before);
    EXPECT_TRUE(mirror->node(beach.id)->isDeleted());
    EXPECT_TRUE(mirror->node(old.id)->purged);
    EXPECT_EQ(mirror->node(notes.id)->parentId, photos.id);

    // The trashed folder comes back, then is purged for good.
    service->restoreNode(trip.id);
    engine->sync();
    expectMirrorMatchesService();
    service->trashNode(trip.id);
    service->purgeNode(trip.id);
    engine->sync();
    expectMirrorMatchesService();
    EXPECT_TRUE(mirror->node(beach.id)->purged);
}

TEST_F(Sync, PagesThroughTheFeedFromTheStoredCursor) {
    EXPECT_EQ(Engine::Options{}.syncPageSize, 1000);
    // Small pages page the same way as real ones, with far fewer nodes.
    engine->setOptions({.syncPageSize = 10});
    const auto folder = remoteFolder("root", "Many");
    for (int i = 0; i < 23; ++i) remoteFile(folder.id, "file " + std::to_string(i) + ".txt", i);
    const auto total = static_cast<std::int64_t>(service->nodes().size());

    EXPECT_EQ(engine->sync(), total);
    expectMirrorMatchesService();
    const auto pages = service->requests("GET", "/v1/changes");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].query, "limit=10&since=0");
    // Each page asks from the cursor the one before it answered (the seq of its last node).
    const auto nodes = service->nodes();
    EXPECT_EQ(feedSinceValues(), (std::vector<std::string>{"0", std::to_string(nodes[9].seq),
                                                           std::to_string(nodes[19].seq)}));

    // Nothing new: no node applied, no signal, one request from the stored cursor.
    service->clearJournal();
    clearTreeSignal();
    EXPECT_EQ(engine->sync(), 0);
    EXPECT_FALSE(treeSignalled());
    EXPECT_EQ(feedSinceValues(), std::vector<std::string>{std::to_string(service->latestSeq())});
    EXPECT_EQ(mirror->cursor(), service->latestSeq());
}

TEST_F(Sync, FailedPageKeepsThePagesBeforeItAndTheNextSyncResumes) {
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        {"error status", Fault::error(500, "server_error", "Something broke.")},
        {"answer that is not HTTP", Fault::notHTTP()},
        {"page that does not decode",
         Fault::withStatus(200, R"({"nodes":[{"id":"x","type":"file"}],"cursor":999999,"more":false})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = remoteFolder("root", std::string("Pages ") + c.what);
        for (int i = 0; i < 2500; ++i) remoteFile(folder.id, "file " + std::to_string(i) + ".txt", i);
        const auto startCursor = mirror->cursor();
        service->clearJournal();
        // The first two pages are served; the third fails.
        service->addFault("GET", kFeed, Fault::delayed(std::chrono::milliseconds(0)), 2);
        service->addFault("GET", kFeed, c.fault, 1);
        clearTreeSignal();
        EXPECT_ANY_THROW(engine->sync());
        EXPECT_FALSE(treeSignalled());
        ASSERT_EQ(service->requests("GET", "/v1/changes").size(), 3u);

        // Exactly the first 2000 changed nodes after the old cursor are in the mirror.
        std::vector<RemoteNode> changed;
        for (const auto& n : service->nodes()) {
            if (n.seq > startCursor) changed.push_back(n);
        }
        ASSERT_GT(changed.size(), 2000u);
        EXPECT_EQ(mirror->cursor(), changed[1999].seq);
        EXPECT_TRUE(mirror->node(changed[1999].id).has_value());
        EXPECT_FALSE(mirror->node(changed[2000].id).has_value());

        // The lock is free, and the next sync asks again from the stored cursor.
        service->clearJournal();
        EXPECT_EQ(engine->sync(), static_cast<std::int64_t>(changed.size()) - 2000);
        EXPECT_EQ(feedSinceValues().front(), std::to_string(changed[1999].seq));
        EXPECT_TRUE(treeSignalled());
        expectMirrorMatchesService();
    }
}

TEST_F(Sync, StoredCursorNeverMovesBackwards) {
    remoteFile("root", "a.txt");
    engine->sync();
    const auto stored = mirror->cursor();
    ASSERT_GT(stored, 1);

    // A page that answers with a lower cursor, with and without nodes.
    const auto rootJson = service->node("root")->toJson().dump();
    for (const std::string& nodes : {std::string(), rootJson}) {
        service->clearJournal();
        service->addFault("GET", kFeed,
                          Fault::withStatus(200, R"({"nodes":[)" + nodes + R"(],"cursor":1,"more":true})"), 1);
        engine->sync();
        EXPECT_EQ(mirror->cursor(), stored);
        EXPECT_EQ(feedSinceValues(), (std::vector<std::string>{std::to_string(stored), std::to_string(stored)}));
    }
}

TEST_F(Sync, OneSyncStopsAtTheRequestCap) {
    EXPECT_EQ(Engine::Options{}.syncMaxRequests, 10000);
    // A small cap ends the same way as the real one, without ten thousand requests.
    const std::int64_t maxRequests = 25;
    engine->setOptions({.syncMaxRequests = maxRequests});

    const auto rootJson = service->node("root")->toJson().dump();
    service->addFault("GET", kFeed, Fault::withStatus(200, R"({"nodes":[)" + rootJson + R"(],"cursor":1,"more":true})"), 0);
    clearTreeSignal();
    EXPECT_EQ(engine->sync(), maxRequests);
    EXPECT_EQ(service->requests("GET", "/v1/changes").size(), static_cast<std::size_t>(maxRequests));
    EXPECT_TRUE(treeSignalled());

    // Empty pages that keep saying "more" end the same way, with no signal.
    service->clearFaults();
    service->clearJournal();
    service->addFault("GET", kFeed, Fault::withStatus(200, R"({"nodes":[],"cursor":1,"more":true})"), 0);
    clearTreeSignal();
    EXPECT_EQ(engine->sync(), 0);
    EXPECT_EQ(service->requests("GET", "/v1/changes").size(), static_cast<std::size_t>(maxRequests));
    EXPECT_FALSE(treeSignalled());
}

TEST_F(Sync, ConcurrentSyncsRunOneAfterAnotherInArrivalOrder) {
    remoteFile("root", "first.txt");
    // Every page takes a while, so the syncs really do overlap in time.
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::milliseconds(150)), 0);

    std::mutex mutex;
    std::vector<std::string> finished;
    auto run = [&](const std::string& name) {
        return spawnTask([&, name] {
            engine->sync();
            std::lock_guard guard(mutex);
            finished.push_back(name);
        });
    };
    auto a = run("A");
    waitUntil([&] { return engine->isSyncing(); }, "first sync never started");
    auto b = run("B");
    waitUntil([&] { return engine->syncsWaiting() == 1; }, "second sync never queued");
    auto c = run("C");
    waitUntil([&] { return engine->syncsWaiting() == 2; }, "third sync never queued");
    a.value();
    b.value();
    c.value();

    EXPECT_EQ(finished, (std::vector<std::string>{"A", "B", "C"}));
    // Three complete runs: the later ones start from the cursor the first one stored.
    const auto cursor = std::to_string(service->latestSeq());
    EXPECT_EQ(feedSinceValues(), (std::vector<std::string>{"0", cursor, cursor}));
    EXPECT_FALSE(engine->isSyncing());
}

TEST_F(Sync, CancelledSyncEndsAsCancelledAndFreesTheLock) {
    const auto folder = remoteFolder("root", "Slow");
    for (int i = 0; i < 2500; ++i) remoteFile(folder.id, "file " + std::to_string(i));
    // The first page comes at once; the second hangs far longer than the test waits.
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::milliseconds(0)), 1);
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::milliseconds(20000)), 1);

    auto running = spawnTask([&] { return engine->sync(); });
    waitUntil([&] { return !service->requests("GET", "/v1/changes").empty(); }, "first page never served");
    running.cancel();
    EXPECT_THROW(running.value(), CancellationError);
    EXPECT_FALSE(engine->isSyncing());

    // What was stored stays; the next sync picks up from there and completes.
    service->clearFaults();
    engine->sync();
    expectMirrorMatchesService();
}

TEST_F(Sync, RemoteChangeCheckAppliesNothingAndDoesNotWaitForASync) {
    engine->sync();
    EXPECT_FALSE(engine->hasRemoteChanges());
    const auto cursor = mirror->cursor();
    const auto added = remoteFolder("root", "New");
    service->clearJournal();
    EXPECT_TRUE(engine->hasRemoteChanges());
    EXPECT_FALSE(mirror->node(added.id).has_value());
    EXPECT_EQ(mirror->cursor(), cursor);
    ASSERT_EQ(service->requests("GET", "/v1/changes").size(), 1u);
    EXPECT_EQ(service->requests("GET", "/v1/changes")[0].query, "limit=1&since=" + std::to_string(cursor));

    // While a slow sync holds the sync lock, the check still answers.
    // The check is made only once the sync's own request has arrived and taken the delay.
    service->addFault("GET", kFeed, Fault::delayed(std::chrono::milliseconds(5000)), 1);
    const auto before = service->arrivals();
    auto slow = spawnTask([&] { return engine->sync(); });
    waitUntil([&] { return engine->isSyncing(); }, "sync never started");
    ASSERT_TRUE(service->waitForArrivals(before + 1));
    EXPECT_TRUE(engine->hasRemoteChanges());
    EXPECT_FALSE(slow.isFinished());
    EXPECT_EQ(slow.value(), 1);
}

TEST_F(Sync, ApplyOneWritesTheNodeAndSignalsButNeverRegresses) {
    engine->sync();
    const auto folder = remoteFolder("root", "Folder");
    clearTreeSignal();
    const auto written = engine->applyOne(folder);
    EXPECT_TRUE(treeSignalled());
    EXPECT_EQ(written, expectedRow(folder));
    EXPECT_EQ(mirror->node(folder.id), expectedRow(folder));

    // An older answer arriving late leaves the newer row in place.
    const auto renamed = remoteRename(folder.id, "Renamed");
    engine->applyOne(renamed);
    engine->applyOne(folder);
    EXPECT_EQ(mirror->node(folder.id)->name, "Renamed");
}

TEST_F(Sync, NodeOperationsRacingSyncsKeepTheNewestRow) {
    const auto folder = remoteFolder("root", "Race");
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(remoteFile(folder.id, "f" + std::to_string(i)).id);
    engine->sync();

    std::atomic<bool> done{false};
    auto syncing = spawnTask([&] {
        // Re-reading the whole feed over and over: every page may carry rows that a
        // concurrent rename has already made stale.
        while (!done) {
            mirror->setCursor(0);
            engine->sync();
        }
    });
    for (int round = 0; round < 5; ++round) {
        for (const auto& id : ids) engine->rename(id, "r" + std::to_string(round) + "-" + id);
    }
    done = true;
    syncing.value();
    // No final sync: what the operations and syncs wrote must already be the service's tree.
    expectMirrorMatchesService();
}

// A failure on any one request of a paged sync, with and without the request cap cutting the
// sync short: the pages before it stay with their cursor, the cursor never moves backwards,
// nothing is lost, and the next syncs bring the mirror to exactly the service's tree.
TEST_F(Sync, AFailureOnAnyRequestLosesNothingAndTheNextSyncsConverge) {
    constexpr std::int64_t pageSize = 4;
    const auto folder = remoteFolder("root", "Paged");
    for (int i = 0; i < 17; ++i) remoteFile(folder.id, "file " + std::to_string(i) + ".txt", i);

    struct FaultCase {
        const char* what;
        Fault fault;
    };
    const FaultCase faults[] = {
        {"error status", Fault::error(503, "unavailable", "Try again.")},
        {"answer that is not HTTP", Fault::notHTTP()},
        {"body cut short", Fault::truncated(5)},
    };
    struct CapCase {
        const char* what;
        std::int64_t maxRequests;
    };
    const CapCase caps[] = {{"no cap reached", 10000}, {"a cap of two requests", 2}};

    int run = 0;
    for (const auto& cap : caps) {
        const Engine::Options tuning{.syncPageSize = pageSize, .syncMaxRequests = cap.maxRequests};
        // Requests one sync makes from an empty mirror, counted on a clean run.
        std::size_t requests = 0;
        {
            auto cleanMirror = std::make_shared<DriveMirror>(home.path() / "clean.sqlite");
            Engine clean(session, cleanMirror, nullptr, tuning);
            service->clearJournal();
            clean.sync();
            requests = service->requests("GET", "/v1/changes").size();
        }
        ASSERT_GE(requests, 2u) << cap.what;
        for (const auto& f : faults) {
            for (std::size_t n = 1; n <= requests; ++n) {
                SCOPED_TRACE(std::string(cap.what) + ", " + f.what + ", request " + std::to_string(n));
                auto fresh = std::make_shared<DriveMirror>(home.path() / ("sweep-" + std::to_string(++run) + ".sqlite"));
                Engine device(session, fresh, nullptr, tuning);
                // Already in the service's tree before this run: what a full sync must bring.
                std::vector<RemoteNode> changed = service->nodes();
                std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });

                service->clearJournal();
                service->addFault("GET", kFeed, f.fault, 1, static_cast<int>(n) - 1);
                EXPECT_ANY_THROW(device.sync());
                service->clearFaults();
                EXPECT_EQ(service->arrivals("GET", kFeed), n) << "the sync stopped at the failed request";

                // The pages before the failed one stay, with the cursor of the last of them.
                const std::int64_t kept = static_cast<std::int64_t>(n - 1) * pageSize;
                const std::int64_t cursor = fresh->cursor();
                EXPECT_EQ(cursor, kept == 0 ? 0 : changed[static_cast<std::size_t>(kept) - 1].seq);
                for (const auto& node : changed) {
                    EXPECT_EQ(fresh->node(node.id).has_value(), node.seq <= cursor) << node.id;
                }

                // Meanwhile the other device changes the tree; the next syncs take it all in,
                // asking first from the stored cursor, which only moves forwards.
                remoteRename(changed.back().id, "renamed " + std::to_string(run));
                remoteFile(folder.id, "added " + std::to_string(run) + ".txt", run);
                service->clearJournal();
                std::int64_t last = cursor;
                // Each sync takes at least one page.
                const std::size_t mostSyncs = service->nodes().size() / pageSize + 2;
                for (std::size_t attempt = 0; fresh->cursor() < service->latestSeq(); ++attempt) {
                    ASSERT_LT(attempt, mostSyncs) << "the syncs never caught up";
                    device.sync();
                    EXPECT_GE(fresh->cursor(), last);
                    last = fresh->cursor();
                }
                EXPECT_EQ(feedSinceValues().front(), std::to_string(cursor));
                EXPECT_EQ(device.sync(), 0);
                expectMirrorMatchesService(*fresh);
            }
        }
    }
}

}  // namespace
}  // namespace vt::enginetest

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/download/DownloadFixture.h"

#include "framework/api/APIClient.h"
#include "framework/engine/EngineError.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/PieceReader.h"
#include "platform/tasks/Task.h"

namespace vt::downloadtest {
namespace {

using testing::Fault;

const char* const servicePath = "/v1/content/[^/]+";
constexpr std::int64_t E = VTCrypto::encPieceSize;

std::string rangeHeader(std::int64_t first, std::int64_t last, std::int64_t size) {
    const auto range = VTCrypto::encryptedRange(first, last, size);
    return "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper);
}

// A reader over its own disk cache, reading through the service (no direct storage) so that
// every ranged fetch shows in the service's journal exactly once.
class PieceReaderTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        transport->setEnabled(false);
        cache = std::make_shared<ChunkCache>(home.path() / "cache", 1'000'000'000'000);
        reader = makeReader();
    }
    void TearDown() override {
        if (reader) reader->waitUntilIdle();
        reader.reset();
        cache.reset();
        DownloadTest::TearDown();
    }

    std::unique_ptr<PieceReader> makeReader() {
        return std::make_unique<PieceReader>(cache, [this]() -> std::shared_ptr<Engine> {
            std::lock_guard<std::mutex> guard(engineMutex);
            if (!signedIn) throw EngineError::signedOut();
            return activeEngine ? activeEngine : engine;
        });
    }
    void setSignedIn(bool value) {
        std::lock_guard<std::mutex> guard(engineMutex);
        signedIn = value;
    }
    void setActiveEngine(std::shared_ptr<Engine> other) {
        std::lock_guard<std::mutex> guard(engineMutex);
        activeEngine = std::move(other);
    }

    static PieceReader::Source sourceOf(const StoredFile& file) { return *PieceReader::Source::fromNode(file.node); }
    std::vector<std::string> fetchedRanges() const {
        auto out = ranges(serviceReads());
        std::sort(out.begin(), out.end());
        return out;
    }
    void putStoredPiece(const StoredFile& file, std::int64_t index) {
        const auto range = VTCrypto::encryptedRange(index, index, file.node.size);
        cache->put({*file.node.contentId, index},
                   file.encrypted.substr(static_cast<std::size_t>(range.lower),
                                         static_cast<std::size_t>(range.upper - range.lower + 1)));
    }

    std::shared_ptr<ChunkCache> cache;
    std::unique_ptr<PieceReader> reader;
    std::mutex engineMutex;
    bool signedIn = true;
    std::shared_ptr<Engine> activeEngine;
};

TEST_F(PieceReaderTest, ReadsAreCutAtPiecesAndAtTheEndOfTheFile) {
    const auto file = storeFile(3 * P + 100);
    const auto source = sourceOf(file);
    const std::int64_t size = file.node.size;
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::int64_t expectedOffset;
        std::int64_t expectedLength;
        const char* why;
    };
    const Case cases[] = {
        {0, 10, 0, 10, "within the first piece"},
        {1'048'570, 10, 1'048'570, 10, "the last 6 bytes of piece 0 and the first 4 of piece 1"},
        {2 * P - 3, P + 6, 2 * P - 3, P + 6, "across three pieces"},
        {size - 40, 100, size - 40, 40, "cut at the end of the file"},
        {5, std::numeric_limits<std::int64_t>::max(), 5, size - 5, "a length that overflows the offset"},
        {size, 10, 0, 0, "at the end: nothing"},
        {size + 5, 10, 0, 0, "past the end: nothing"},
        {-1, 10, 0, 0, "a negative offset: nothing"},
        {5, 0, 0, 0, "no length: nothing"},
    };
    for (const auto& c : cases) {
        const auto got = reader->read(source, c.offset, c.length);
        EXPECT_EQ(got, file.plaintext.substr(static_cast<std::size_t>(c.expectedOffset),
                                             static_cast<std::size_t>(c.expectedLength)))
            << c.why;
    }
    reader->waitUntilIdle();
    // Every piece came over the network once, however many reads needed it.
    EXPECT_EQ(cache->count(), 4u);
    EXPECT_EQ(reader->stats().bytesFetched, size + 4 * VTCrypto::tagSize);
}

TEST_F(PieceReaderTest, ConcurrentReadersOfOnePieceShareOneRequest) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(P / 2);
    const auto source = sourceOf(file);
    service->addFault("GET", servicePath, Fault::delayed(std::chrono::milliseconds(300)));
    const std::size_t before = service->arrivals();
    std::string first;
    std::thread a([&] { first = reader->read(source, 0, 100); });
    ASSERT_TRUE(service->waitForArrivals(before + 1));
    std::string second;
    std::thread b([&] { second = reader->read(source, 50, 100); });
    a.join();
    b.join();
    EXPECT_EQ(first, file.plaintext.substr(0, 100));
    EXPECT_EQ(second, file.plaintext.substr(50, 100));
    EXPECT_EQ(serviceReads().size(), 1u);
    EXPECT_EQ(reader->stats().requests, 1);
}

TEST_F(PieceReaderTest, AReadWhoseFetchGetsNoAnswerFailsInBoundedTimeAndTheFetchStillFillsTheCache) {
    reader->setReadAheadPieces(0);
    reader->setFetchWaitLimit(std::chrono::milliseconds(200));
    const auto file = storeFile(P / 2);
    const auto source = sourceOf(file);
    // Storage and service both hold the answer back (a service that stopped answering).
    service->addFault("GET", ".*", Fault::delayed(std::chrono::milliseconds(1500)), 0);
    EXPECT_THROW(reader->read(source, 0, 100), NetworkError);
    reader->waitUntilIdle();
    service->clearFaults();
    EXPECT_EQ(reader->read(source, 0, 100), file.plaintext.substr(0, 100));
    EXPECT_EQ(cache->count(), 1u) << "the fetch that outlasted the reader's wait was kept";
}

// Readers on pool workers wait for a fetch that is itself pool work. With more waiting readers
// than the pool keeps workers, the fetch still runs: each waiter lends its place.
TEST_F(PieceReaderTest, ReadersFillingEveryPoolWorkerStillGetTheirPiece) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(P / 2);
    const auto source = sourceOf(file);
    constexpr int readers = 400;
    std::mutex mutex;
    std::condition_variable allDone;
    int done = 0;
    int right = 0;
    for (int i = 0; i < readers; ++i) {
        Task<void>::detached(TaskPriority::utility, [&, i] {
            const auto got = reader->read(source, i, 100);
            std::lock_guard<std::mutex> guard(mutex);
            if (got == file.plaintext.substr(static_cast<std::size_t>(i), 100)) ++right;
            if (++done == readers) allDone.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!allDone.wait_for(lock, std::chrono::seconds(120), [&] { return done == readers; })) {
        // The pool is stuck for good: nothing could end this process cleanly.
        std::fprintf(stderr, "only %d of %d readers ended: the fetch never ran\n", done, readers);
        std::fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_EQ(right, readers);
    EXPECT_EQ(reader->stats().requests, 1);
}

TEST_F(PieceReaderTest, MissingPiecesAreFetchedInRunsOfAdjacentPieces) {
    reader->setReadAheadPieces(0);
    // With the default of 8 pieces a request, nine adjacent missing pieces take two requests.
    const auto nine = storeFile(9 * P - 7, "nine.bin", 2);
    EXPECT_EQ(reader->read(sourceOf(nine), 0, 9 * P), nine.plaintext);
    EXPECT_EQ(fetchedRanges(), (std::vector<std::string>{rangeHeader(0, 7, 9 * P - 7), rangeHeader(8, 8, 9 * P - 7)}));

    // Runs end at a cached piece and at the request limit; cached pieces come from disk.
    service->clearJournal();
    reader->setPiecesPerRequest(2);
    const auto gaps = storeFile(6 * P, "gaps.bin", 3);
    for (const std::int64_t index : {0, 4}) putStoredPiece(gaps, index);
    EXPECT_EQ(reader->read(sourceOf(gaps), 0, 6 * P), gaps.plaintext);
    EXPECT_EQ(fetchedRanges(), (std::vector<std::string>{rangeHeader(1, 2, 6 * P), rangeHeader(3, 3, 6 * P),
                                                         rangeHeader(5, 5, 6 * P)}));
    EXPECT_EQ(reader->stats().cacheHits, 2);
}

TEST_F(PieceReaderTest, SequentialReadsFetchAheadIntoTheDiskCache) {
    reader->setReadAheadPieces(3);
    const auto file = storeFile(6 * P, "ahead.bin", 4);
    const auto source = sourceOf(file);
    const std::string id = *file.node.contentId;
    // A read at offset 0 counts as sequential even for a content never read before.
    ASSERT_EQ(reader->read(source, 0, 10), file.plaintext.substr(0, 10));
    reader->waitUntilIdle();
    for (std::int64_t index = 0; index <= 3; ++index) EXPECT_TRUE(cache->contains({id, index})) << index;
    EXPECT_FALSE(cache->contains({id, 4}));
    EXPECT_EQ(fetchedRanges(), (std::vector<std::string>{rangeHeader(0, 0, 6 * P), rangeHeader(1, 3, 6 * P)}));

    // Elsewhere, a first read in the middle fetches only what it needs; the read that continues
    // it fetches ahead, up to the end of the file.
    const auto other = storeFile(6 * P, "middle.bin", 5);
    const auto otherSource = sourceOf(other);
    const std::string otherId = *other.node.contentId;
    const std::int64_t middle = 2 * P + P / 2;
    ASSERT_EQ(reader->read(otherSource, middle, 10), other.plaintext.substr(static_cast<std::size_t>(middle), 10));
    reader->waitUntilIdle();
    EXPECT_EQ(cache->bytes({otherId}), E);
    ASSERT_EQ(reader->read(otherSource, middle + 10, 10), other.plaintext.substr(static_cast<std::size_t>(middle + 10), 10));
    reader->waitUntilIdle();
    EXPECT_EQ(cache->bytes({otherId}), 4 * E);
}

TEST_F(PieceReaderTest, TransientFailuresAreRetriedWithDoublingWaitsOnTheClock) {
    reader->setReadAheadPieces(0);
    RetryRule::setWait(nullptr);
    Clock::freeze(1'800'000'000'000);
    const auto file = storeFile(P + 1);
    service->addFault("GET", servicePath, Fault::error(503, "unavailable"), 0);
    std::exception_ptr failure;
    std::thread readerThread([&] {
        try {
            reader->read(sourceOf(file), 0, 10);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    std::size_t answered = 0;
    for (const std::int64_t waitMs : {500, 1000, 2000}) {
        // The sleep after the latest failed read: that read was answered before it began.
        ++answered;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (serviceReads().size() != answered || Clock::waitingSleepers() != 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Short of the wait, the reader still sleeps.
        Clock::advance(waitMs - 1);
        EXPECT_EQ(Clock::waitingSleepers(), 1);
        Clock::advance(1);
    }
    readerThread.join();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 503);
    }
    EXPECT_EQ(serviceReads().size(), 4u);
    EXPECT_EQ(cache->count(), 0u);

    // A permanent failure is not retried; the next read starts a new fetch.
    service->clearFaults();
    service->clearJournal();
    service->addFault("GET", servicePath, Fault::error(404, "not_found"));
    EXPECT_THROW(reader->read(sourceOf(file), 0, 10), APIError);
    EXPECT_EQ(serviceReads().size(), 1u);
    EXPECT_EQ(reader->read(sourceOf(file), 0, 10), file.plaintext.substr(0, 10));
}

TEST_F(PieceReaderTest, ShortAnswersFailWithoutRetry) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(2 * P);
    service->addFault("GET", servicePath, Fault::truncated(1));
    try {
        reader->read(sourceOf(file), 0, 2 * P);
        FAIL() << "a short answer was accepted";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "The server returned an incomplete piece. Vantrel will try again.");
    }
    EXPECT_EQ(serviceReads().size(), 1u);
    EXPECT_EQ(cache->count(), 0u);
}

TEST_F(PieceReaderTest, ADamagedCachedPieceIsFetchedOnceMore) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(2 * P - 100);
    const auto source = sourceOf(file);
    ASSERT_EQ(reader->read(source, 0, file.node.size), file.plaintext);
    const auto damage = [&] {
        const auto path = cache->url({*file.node.contentId, 1});
        std::fstream piece(path, std::ios::in | std::ios::out | std::ios::binary);
        piece.seekp(10);
        piece.put('\x5a' ^ static_cast<char>(file.encrypted[static_cast<std::size_t>(E + 10)]));
    };
    damage();
    // A second reader: nothing in memory, the damaged copy on disk.
    service->clearJournal();
    auto fresh = makeReader();
    fresh->setReadAheadPieces(0);
    EXPECT_EQ(fresh->read(source, 0, file.node.size), file.plaintext);
    EXPECT_EQ(fetchedRanges(), (std::vector<std::string>{rangeHeader(1, 1, file.node.size)}));
    EXPECT_EQ(cache->get({*file.node.contentId, 1}), file.encrypted.substr(static_cast<std::size_t>(E)));

    // When the service's copy is damaged too, the read fails.
    damage();
    std::string tampered = file.encrypted.substr(static_cast<std::size_t>(E));
    tampered[3] = static_cast<char>(tampered[3] ^ 1);
    service->addFault("GET", servicePath, Fault::withStatus(206, tampered, "application/octet-stream"));
    auto third = makeReader();
    third->setReadAheadPieces(0);
    EXPECT_THROW(third->read(source, P, 10), VTCrypto::CryptoError);
}

// Pieces opened whole once are read again block by block: each range decrypted alone equals the
// same bytes of the whole piece, at block, piece and file edges.
TEST_F(PieceReaderTest, SmallReadsOfOpenedPiecesMatchTheWholePieces) {
    const std::int64_t size = 3 * P - 1000;  // a short last piece, its last block short too
    const auto file = storeFile(size);
    const auto source = sourceOf(file);
    ASSERT_EQ(reader->read(source, 0, size), file.plaintext);
    reader->waitUntilIdle();
    // A changed byte in a block no case touches, in every piece: a read that opened a whole
    // piece again would find it and fetch that piece once more.
    constexpr std::int64_t untouched = 300'000;
    for (std::int64_t index = 0; index < 3; ++index) {
        std::fstream piece(cache->url({*file.node.contentId, index}), std::ios::in | std::ios::out | std::ios::binary);
        piece.seekp(untouched);
        piece.put(static_cast<char>(file.encrypted[static_cast<std::size_t>(index * E + untouched)] ^ 0x01));
    }
    service->clearJournal();
    auto fresh = makeReader();
    constexpr std::int64_t B = ChunkCache::blockSize;
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        const char* why;
    };
    // No case starts where the one before ended: each counts as a read that skips about.
    const Case cases[] = {
        {5, 3, "inside the first 16 bytes of the cipher stream, not at their start"},
        {B - 2, 4, "across a block edge"},
        {2 * B, B, "exactly one block"},
        {P + 17, 4096, "one page, off the block grid"},
        {P - 10, 20, "across a piece edge"},
        {P - B, 2 * B, "the last block of a piece and the first of the next"},
        {2 * P - 1, 1, "the last byte of a full piece"},
        {size - 3000, 2000, "into the short last block of the last piece"},
        {2 * P, 100, "the start of the last piece"},
        {size - 40, 100, "cut at the end of the file"},
        {P + 3 * B + 1, 280'000, "a quarter of a piece"},
    };
    for (const auto& c : cases) {
        const auto got = fresh->read(source, c.offset, c.length);
        const auto length = std::min(c.length, size - c.offset);
        EXPECT_EQ(got, file.plaintext.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(length)))
            << c.why;
    }
    fresh->waitUntilIdle();
    EXPECT_TRUE(serviceReads().empty()) << "a piece was opened whole again";
    EXPECT_GT(fresh->stats().cacheHits, 0);
    // Every piece these reads took from the disk took only its blocks.
    EXPECT_EQ(fresh->stats().blockReads, fresh->stats().cacheHits);
}

// The fast road never hands out a damaged block: the piece is fetched and opened whole again.
TEST_F(PieceReaderTest, ADamagedBlockOfAnOpenedPieceIsCaughtAndThePieceFetchedAgain) {
    const std::int64_t size = 2 * P - 100;
    const auto file = storeFile(size);
    const auto source = sourceOf(file);
    ASSERT_EQ(reader->read(source, 0, size), file.plaintext);
    reader->waitUntilIdle();
    const auto damage = [&] {
        std::fstream piece(cache->url({*file.node.contentId, 1}), std::ios::in | std::ios::out | std::ios::binary);
        piece.seekp(10);
        piece.put(static_cast<char>(file.encrypted[static_cast<std::size_t>(E + 10)] ^ 0x5a));
    };
    damage();
    service->clearJournal();
    auto fresh = makeReader();
    fresh->setReadAheadPieces(0);
    EXPECT_EQ(fresh->read(source, P + 4, 100), file.plaintext.substr(static_cast<std::size_t>(P + 4), 100));
    EXPECT_EQ(fetchedRanges(), (std::vector<std::string>{rangeHeader(1, 1, size)}));
    EXPECT_EQ(cache->get({*file.node.contentId, 1}), file.encrypted.substr(static_cast<std::size_t>(E)));

    // The copy fetched again was opened whole: the next small read takes the fast road again.
    fresh->waitUntilIdle();
    service->clearJournal();
    auto third = makeReader();
    EXPECT_EQ(third->read(source, P + 5000, 10), file.plaintext.substr(static_cast<std::size_t>(P + 5000), 10));
    EXPECT_TRUE(serviceReads().empty());
    third->waitUntilIdle();

    // When the service's copy is damaged too, the read fails rather than hand out any of it.
    damage();
    std::string tampered = file.encrypted.substr(static_cast<std::size_t>(E));
    tampered[3] = static_cast<char>(tampered[3] ^ 1);
    service->addFault("GET", servicePath, Fault::withStatus(206, tampered, "application/octet-stream"));
    auto fourth = makeReader();
    fourth->setReadAheadPieces(0);
    EXPECT_THROW(fourth->read(source, P + 4, 100), VTCrypto::CryptoError);
}

TEST_F(PieceReaderTest, NothingStaysReadableWithoutASession) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(P);
    const auto source = sourceOf(file);
    ASSERT_EQ(reader->read(source, 0, 10), file.plaintext.substr(0, 10));

    setSignedIn(false);
    try {
        reader->read(source, 0, 10);
        FAIL() << "read without a session";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::signedOut);
    }
    // Signed in again: the piece comes back from disk, its key is opened again.
    setSignedIn(true);
    ASSERT_EQ(reader->read(source, 0, 10), file.plaintext.substr(0, 10));
    EXPECT_EQ(reader->stats().cacheHits, 1);
    EXPECT_EQ(serviceReads().size(), 1u);

    // Another account's engine cannot open this account's file: neither the plaintext nor the
    // file key held in memory is handed out.
    auto otherSession = testing::signedInSession(*service, base64URL(crypto::randomBytes(32)));
    otherSession.accountId = "another-account";
    auto otherEngine = std::make_shared<Engine>(otherSession, std::make_shared<DriveMirror>(home.path() / "other.sqlite"));
    setActiveEngine(otherEngine);
    EXPECT_THROW(reader->read(source, 0, 10), VTCrypto::CryptoError);
}

TEST_F(PieceReaderTest, DecryptedPiecesLeaveMemoryOldestFirst) {
    reader->setReadAheadPieces(0);
    reader->setMemoryLimit(static_cast<std::size_t>(2 * P));
    const auto file = storeFile(3 * P);
    const auto source = sourceOf(file);
    for (std::int64_t index : {0, 1, 0, 2}) ASSERT_EQ(reader->read(source, index * P, 10).size(), 10u);
    EXPECT_EQ(reader->stats().cacheHits, 0);
    // Piece 0 was read recently, but entered first: it went when piece 2 came in.
    reader->read(source, 2 * P, 10);
    EXPECT_EQ(reader->stats().cacheHits, 0);
    reader->read(source, 0, 10);
    EXPECT_EQ(reader->stats().cacheHits, 1);
}

TEST_F(PieceReaderTest, AnUnreadableKeyFailsAfterThePiecesAreStored) {
    reader->setReadAheadPieces(0);
    const auto file = storeFile(P);
    auto source = sourceOf(file);
    source.wrappedKey = "not base64url!";
    try {
        reader->read(source, 0, 10);
        FAIL() << "read without a key";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "This file has no key.");
    }
    EXPECT_TRUE(cache->contains({*file.node.contentId, 0}));
}

TEST_F(PieceReaderTest, PrefetchFillsTheCacheInBatches) {
    engine->setOptions({.downloadLanes = 2});
    reader->setPiecesPerRequest(2);
    const auto file = storeFile(6 * P - 1);
    const auto source = sourceOf(file);
    EXPECT_FALSE(reader->isFullyCached(source));
    std::vector<std::int64_t> progress;
    reader->prefetchAll(source, [&](std::int64_t done) { progress.push_back(done); });
    EXPECT_EQ(progress, (std::vector<std::int64_t>{4 * P, 6 * P - 1}));
    EXPECT_TRUE(reader->isFullyCached(source));
    EXPECT_EQ(reader->stats().requests, 3);
    // Once cached, a prefetch asks the service nothing more.
    service->clearJournal();
    reader->prefetchAll(source);
    EXPECT_TRUE(serviceReads().empty());
    // Prefetched pieces were checked whole: a small read reads only its own blocks, so a
    // changed byte elsewhere in the piece neither fails it nor sends it to the service.
    {
        std::fstream piece(cache->url({*file.node.contentId, 2}), std::ios::in | std::ios::out | std::ios::binary);
        piece.seekp(500'000);
        piece.put(static_cast<char>(file.encrypted[static_cast<std::size_t>(2 * E + 500'000)] ^ 0x01));
    }
    auto fresh = makeReader();
    EXPECT_EQ(fresh->read(source, 2 * P + 100, 50), file.plaintext.substr(static_cast<std::size_t>(2 * P + 100), 50));
    EXPECT_TRUE(serviceReads().empty());
    fresh->waitUntilIdle();

    PieceReader::Source empty{"empty-content", 0, file.node.wrappedKey.value_or("")};
    EXPECT_TRUE(reader->isFullyCached(empty));
    progress.clear();
    reader->prefetchAll(empty, [&](std::int64_t done) { progress.push_back(done); });
    EXPECT_TRUE(progress.empty());
}

TEST(PieceReaderSourceTest, OnlyFilesWithContentAndKeyAreSources) {
    LocalNode node;
    node.id = "n";
    node.size = 5;
    node.contentId = "c";
    node.wrappedKey = "k";
    node.deletedAt = 1;
    const auto source = PieceReader::Source::fromNode(node);
    ASSERT_TRUE(source);
    EXPECT_EQ(*source, (PieceReader::Source{"c", 5, "k"}));
    EXPECT_EQ(source->pieceCount(), 1);
    auto folder = node;
    folder.isFolder = true;
    auto noContent = node;
    noContent.contentId.reset();
    auto noKey = node;
    noKey.wrappedKey.reset();
    for (const auto& other : {folder, noContent, noKey}) EXPECT_FALSE(PieceReader::Source::fromNode(other));
}

}  // namespace
}  // namespace vt::downloadtest

/*
 * Downloads stored files through the engine, whole and in part, and checks both the bytes on disk
 * and the requests that produced them. A typical test stores an encrypted file with storeFile,
 * clears the service's journal, runs the download, then compares the destination with the kept
 * plaintext and counts the reads in the journal by road: straight from storage or through the
 * service. The journal and the transport's counters add up across downloads, so a loop that checks
 * counts clears them before each pass. Expected counts follow from one rule: a request covers up
 * to eight pieces.
 */
#include <atomic>
#include <thread>

#include "tests/download/DownloadFixture.h"

#include "framework/engine/EngineError.h"
#include "platform/tasks/Task.h"

namespace vt::downloadtest {
namespace {

// Rounds up to whole batches of 8 pieces: 8 pieces give 15 / 8 = 1, 9 give 16 / 8 = 2, and no
// pieces give 7 / 8 = 0, so an empty file expects no read.
std::int64_t batchesOf(std::int64_t size) { return (VTCrypto::pieceCount(size) + 7) / 8; }

// The size table reads with two lanes, so that a file of a few batches already has more batches
// than lanes.
constexpr int sizeTableLanes = 2;

// The name labels a failure and, with ".bin" added, also names the stored file.
struct SizeCase {
    const char* name;
    std::int64_t size;
};

// Sizes sit on both sides of each boundary: piece, batch, and batches against lanes. The last is
// 17 pieces and 3 bytes, so 18 pieces in 3 batches, and with two lanes one lane has to take a
// second batch.
const std::vector<SizeCase> sizes = {
    {"empty", 0},
    {"one byte", 1},
    {"one piece less a byte", P - 1},
    {"exactly one piece", P},
    {"one piece and a byte", P + 1},
    {"one batch", 8 * P},
    {"nine pieces", 9 * P},
    {"more batches than lanes", (sizeTableLanes * 8 + 1) * P + 3},
};

// The parameter picks the road: true reads from storage, false through the service.
class DownloadSizes : public DownloadTest, public ::testing::WithParamInterface<bool> {};

// Every size comes back byte for byte, one ranged read per batch of 8 pieces, straight from
// storage or through the service; progress ends at the file's size.
TEST_P(DownloadSizes, FilesComeBackByteIdentical) {
    const bool direct = GetParam();
    // The switch is made on the service here, not on the transport as in the tests that call
    // setEnabled.
    service->setDirectReads(direct);
    engine->setOptions({.downloadLanes = sizeTableLanes});
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.name);
        service->clearJournal();
        transport->resetStats();
        // The seed depends on the size, so each case has its own bytes although all of them are
        // downloaded to the same destination.
        const auto file = storeFile(c.size, std::string(c.name) + ".bin", static_cast<std::uint64_t>(c.size) + 7);
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        // The vector is filled without a lock, so this relies on the engine never reporting
        // progress from two lanes at once.
        engine->download(file.node, destination(), std::nullopt, nullptr,
                         [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents, many MiB of
        // them, on a mismatch.
        EXPECT_TRUE(readWholeFile(destination()) == file.plaintext);

        const std::int64_t batches = batchesOf(c.size);
        const auto viaStorage = storageReads();
        const auto viaService = serviceReads();
        EXPECT_EQ(static_cast<std::int64_t>(direct ? viaStorage.size() : viaService.size()), batches);
        EXPECT_EQ(direct ? viaService.size() : viaStorage.size(), 0u);
        EXPECT_EQ(transport->stats().directReads, direct ? batches : 0);
        EXPECT_EQ(transport->stats().workerReads, direct ? 0 : batches);
        EXPECT_LE(contentURLRequests().size(), 1u) << "one content URL serves every batch";
        for (const auto& entry : viaStorage) {
            EXPECT_FALSE(entry.hasHeader("Authorization")) << "storage never sees the bearer token";
        }
        // One report for each batch, none for an empty file; that is why the check of the last
        // report below is guarded.
        ASSERT_EQ(static_cast<std::int64_t>(progress.size()), batches);
        if (batches > 0) {
            EXPECT_EQ(progress.back(), std::make_pair(c.size, c.size));
        }
        // Strictly rising even when two lanes finish batches out of order, so a report carries the
        // running total and not a batch's position.
        for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    }
}

INSTANTIATE_TEST_SUITE_P(Download, DownloadSizes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "ThroughService"; });

// An empty file still has to appear at the destination, for a whole download and for a range,
// though there is nothing to fetch. The range asked for, 10 bytes at 0, is cut down to nothing and
// answered as {0, 0}.
TEST_F(DownloadTest, EmptyFilesMakeNoRequest) {
    const auto file = storeFile(0);
    service->clearJournal();
    engine->download(file.node, destination());
    EXPECT_TRUE(std::filesystem::exists(destination()));
    EXPECT_EQ(std::filesystem::file_size(destination()), 0u);
    EXPECT_EQ(engine->downloadRange(file.node, 0, 10, 0, destination("range.bin")), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(std::filesystem::file_size(destination("range.bin")), 0u);
    EXPECT_TRUE(service->journal().empty());
}

// Ranges count encrypted bytes. A sealed piece takes 1048592 bytes, 16 more than its plaintext, so
// eight end at 8 * 1048592 - 1 = 8388735 and the ninth at 9437327. Lanes may ask in either order,
// hence the sort.
TEST_F(DownloadTest, BatchesAreRangedReadsOfEightPieces) {
    const std::int64_t size = 9 * P;
    const auto file = storeFile(size);
    for (const bool direct : {true, false}) {
        transport->setEnabled(direct);
        service->clearJournal();
        engine->download(file.node, destination());
        auto got = ranges(direct ? storageReads() : serviceReads());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"bytes=0-8388735", "bytes=8388736-9437327"}));
    }
}

// VT_DIRECT=0 keeps every read on the service: no content URL is asked for.
TEST_F(DownloadTest, EnvironmentSwitchesDirectReadsOff) {
    {
        // The variable is set only around make(), so the download further down also shows that the
        // transport keeps the choice it was made with.
        ScopedEnv off("VT_DIRECT", "0");
        transport = DirectTransport::make();
    }
    engine->setDirect(transport);
    const auto file = storeFile(9 * P + 1);
    service->clearJournal();
    engine->download(file.node, destination());
    EXPECT_TRUE(readWholeFile(destination()) == file.plaintext);
    EXPECT_TRUE(contentURLRequests().empty());
    EXPECT_TRUE(storageReads().empty());
    // 9 * P + 1 is ten pieces, so two batches.
    EXPECT_EQ(serviceReads().size(), 2u);
    EXPECT_EQ(transport->stats().workerReads, 2);
}

// The row starts at exactly 8 pieces: one byte less leaves none, even when the caller passes a
// transfer id.
TEST_F(DownloadTest, LargeFilesKeepATransferRow) {
    struct Case {
        std::int64_t size;
        std::optional<std::string> transferId;
        bool row;
    };
    const std::vector<Case> cases = {{8 * P - 1, std::string("small"), false},
                                     {8 * P, std::string("dl-large"), true},
                                     {8 * P + 1, std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Takes away the previous case's finished row, so that rows[0] can only belong to this
        // download.
        mirror->clearFinishedTransfers();
        const auto file = storeFile(c.size, "big " + std::to_string(c.size) + ".bin");
        engine->download(file.node, destination(), c.transferId);
        const auto rows = mirror->transfers(false, 100);
        if (!c.row) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        if (c.transferId) {
            EXPECT_EQ(row.id, *c.transferId);
        } else {
            // With no id given the engine makes one: 36 characters, with no lowercase hex letters.
            EXPECT_EQ(row.id.size(), 36u);
            EXPECT_EQ(row.id.find_first_of("abcdef"), std::string::npos) << row.id;
        }
        EXPECT_EQ(row.nodeId, file.node.id);
        EXPECT_EQ(row.name, "big " + std::to_string(c.size) + ".bin");
        EXPECT_EQ(row.kind, TransferRecord::Kind::download);
        EXPECT_EQ(row.total, c.size);
        EXPECT_EQ(row.done, c.size);
        EXPECT_EQ(row.state, TransferRecord::State::done);
        EXPECT_EQ(row.error, std::nullopt);
    }
}

// Each refusal has to come before the destination is created, so every case also checks that no
// file is there.
TEST_F(DownloadTest, FoldersAndKeylessFilesAreRefused) {
    auto folder = storeFile(5).node;
    folder.isFolder = true;
    try {
        engine->download(folder, destination("folder"));
        ADD_FAILURE() << "a folder was downloaded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::notAFile);
    }
    EXPECT_FALSE(std::filesystem::exists(destination("folder"))) << "nothing is created for a folder";

    struct Case {
        const char* name;
        std::optional<std::string> wrappedKey;
    };
    // A missing key and one that cannot be decoded, as '*' is outside the base64url alphabet, give
    // the same error.
    for (const Case& c : {Case{"no key", std::nullopt}, Case{"not base64url", std::string("***")}}) {
        auto node = storeFile(5).node;
        node.wrappedKey = c.wrappedKey;
        try {
            engine->download(node, destination("keyless"));
            ADD_FAILURE() << c.name;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::integrity) << c.name;
            EXPECT_STREQ(error.what(), "This file has no key.");
        }
        EXPECT_FALSE(std::filesystem::exists(destination("keyless"))) << c.name;
    }
    // Well-formed, but wrapped under another master key's subkeys: it decodes and then fails to
    // unwrap, which surfaces as a CryptoError and not as an EngineError.
    auto foreign = storeFile(5).node;
    foreign.wrappedKey = base64URL(VTCrypto::wrapFileKey(VTCrypto::randomKey(), VTCrypto::subkeys(VTCrypto::randomKey())));
    EXPECT_THROW(engine->download(foreign, destination("foreign")), VTCrypto::CryptoError);
    EXPECT_FALSE(std::filesystem::exists(destination("foreign")));
}

// 17 * P + 5 makes three batches, so a lane count taken literally as 0 or -3 would leave them with
// nobody to read them.
TEST_F(DownloadTest, ZeroOrNegativeLanesStillDownload) {
    const auto file = storeFile(17 * P + 5);
    for (const int lanes : {0, -3, 1}) {
        engine->setOptions({.downloadLanes = lanes});
        engine->download(file.node, destination());
        EXPECT_TRUE(readWholeFile(destination()) == file.plaintext) << lanes;
    }
}

TEST_F(DownloadTest, ConcurrentDownloadsShareOneContentURL) {
    const auto file = storeFile(3 * P + 9);
    // The answer to the content-URL request is slow, so every reader asks while it is running.
    service->addFault("GET", ".*/url", testing::Fault::delayed(std::chrono::milliseconds(300)), 1);
    constexpr int readers = 5;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < readers; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest may be
        // captured by reference, as value() is called on every task before the locals go.
        tasks.push_back(Task<void>::spawn(
            [&, i] { engine->download(file.node, destination("copy" + std::to_string(i))); }));
    }
    for (auto& task : tasks) task.value();
    for (int i = 0; i < readers; ++i) {
        EXPECT_TRUE(readWholeFile(destination("copy" + std::to_string(i))) == file.plaintext);
    }
    EXPECT_EQ(contentURLRequests().size(), 1u);
    // Four pieces fit one batch, so each reader makes a single storage read.
    EXPECT_EQ(transport->stats().directReads, readers);
}

// A range is widened to whole pieces, since a piece can only be decrypted complete. The answer is
// the plaintext offset and length really written, which can be more than was asked for.
TEST_F(DownloadTest, PartialRanges) {
    const std::int64_t size = 3 * P;
    const auto file = storeFile(size);
    struct Case {
        const char* name;
        std::int64_t offset, length, alignment;
        std::pair<std::int64_t, std::int64_t> answer;
        std::vector<std::string> reads;
    };
    // Bytes 5000 to 5009 lie in piece 0, so {0, P} is answered and sealed bytes 0 to 1048591 are
    // read; a 2 MiB alignment widens that to two pieces. Length 100 at the last byte is cut at the
    // file's end, leaving piece 2, whose sealed bytes start at 2 * 1048592 = 2097184. Zero length
    // still fetches the piece it points into, while a start at or past the end keeps its offset
    // and reads nothing.
    const std::vector<Case> cases = {
        {"small read, page alignment", 5000, 10, 4096, {0, P}, {"bytes=0-1048591"}},
        {"small read, 2 MiB alignment", 5000, 10, 2 * P, {0, 2 * P}, {"bytes=0-2097183"}},
        {"the last byte", size - 1, 100, 0, {2 * P, P}, {"bytes=2097184-3145775"}},
        {"across a piece boundary", P - 1, 2, 1, {0, 2 * P}, {"bytes=0-2097183"}},
        {"negative offset", -50, 10, 0, {0, P}, {"bytes=0-1048591"}},
        {"zero length", P + 3, 0, 0, {P, P}, {"bytes=1048592-2097183"}},
        {"at the end of the file", size, 10, 0, {size, 0}, {}},
        {"past the end of the file", 5 * P, 10, 0, {5 * P, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearJournal();
        const auto into = destination("range.bin");
        // An existing file keeps the bytes the range does not cover.
        {
            std::ofstream out(into, std::ios::binary | std::ios::trunc);
            out << std::string(static_cast<std::size_t>(size), 'Z');
        }
        const auto answer = engine->downloadRange(file.node, c.offset, c.length, c.alignment, into);
        EXPECT_EQ(answer, c.answer);
        EXPECT_GE(answer.second, 0);
        EXPECT_EQ(ranges(storageReads()), c.reads);
        const std::string got = readWholeFile(into);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(size));
        for (std::int64_t piece = 0; piece < 3; ++piece) {
            const auto at = static_cast<std::size_t>(piece * P);
            // For the answer {2 * P, P} only piece 2 counts as covered; pieces 0 and 1 must still
            // be all 'Z'.
            const bool covered = piece * P >= answer.first && piece * P < answer.first + answer.second;
            const std::string expected = covered ? file.plaintext.substr(at, P) : std::string(P, 'Z');
            EXPECT_TRUE(got.substr(at, P) == expected) << "piece " << piece;
        }
    }
    // An alignment that is no multiple of the piece size can put the start past the end of a
    // file inside its last piece: still an empty range, and nothing is read.
    const auto shorter = storeFile(5 * P / 2, "shorter.bin");
    service->clearJournal();
    // Twice this is 2936012, past the file's 2621440 bytes but before 3145728, where a full third
    // piece would end. A length worked out as file end minus start would be negative here.
    const std::int64_t alignment = 1'468'006;
    EXPECT_EQ(engine->downloadRange(shorter.node, 2 * alignment, 10, alignment, destination("short.bin")),
              std::make_pair(2 * alignment, std::int64_t{0}));
    EXPECT_TRUE(storageReads().empty());

    // Into a file that does not exist yet.
    const auto fresh = destination("fresh.bin");
    EXPECT_EQ(engine->downloadRange(file.node, 2 * P + 1, 1, 0, fresh), std::make_pair(2 * P, P));
    // The new file gets the full size at once, although only its last piece was fetched.
    EXPECT_EQ(std::filesystem::file_size(fresh), static_cast<std::uintmax_t>(size));
    EXPECT_TRUE(readWholeFile(fresh).substr(2 * P) == file.plaintext.substr(2 * P));
}

}  // namespace
}  // namespace vt::downloadtest

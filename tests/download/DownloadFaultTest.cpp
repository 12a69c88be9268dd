#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/download/DownloadFixture.h"

#include "framework/api/APIClient.h"
#include "framework/engine/EngineError.h"
#include "platform/tasks/Task.h"
#include "testing/RunningInCI.h"

namespace vt::downloadtest {
namespace {

using testing::Fault;

const char* const incompletePiece = "The server returned an incomplete piece. Vantrel will try again.";

std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

enum class Outcome { complete, incomplete, undecryptable, apiError };

struct FaultCase {
    const char* name;
    bool direct;
    std::int64_t size;
    // Given the stored file, arranges the fault.
    std::function<void(testing::TestService&, const StoredFile&)> arrange;
    Outcome outcome;
    std::int64_t status;  // of an apiError outcome
    std::size_t serviceReads;
    std::vector<std::int64_t> waitsNs;
};

// Short, long, tampered and failing answers: a download either gives the exact plaintext or fails
// with the error the failure calls for, and a failed one leaves no file behind.
TEST_F(DownloadTest, FaultyAnswersNeverGiveACompleteFile) {
    // One lane: a failed batch cancels its siblings, and whether a sibling's read reached the
    // service first would otherwise decide the count of reads (and could land in the next case).
    engine->setOptions({.downloadLanes = 1});
    const std::vector<FaultCase> cases = {
        {"service answers one byte short", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::truncated(1)); }, Outcome::incomplete, 0,
         1, {}},
        {"service ignores Range and sends everything", false, 9 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::ignoringRange(), 0); },
         Outcome::incomplete, 0, 1, {}},
        {"service sends tampered bytes", false, 3 * P,
         [](auto& service, const StoredFile& file) {
             service.addFault("GET", servicePath,
                              Fault::withStatus(206, flipped(file.encrypted, 2 * P + 40), "application/octet-stream"));
         },
         Outcome::undecryptable, 0, 1, {}},
        {"storage sends tampered bytes", true, P + 1,
         [](auto& service, const StoredFile& file) {
             service.addFault("GET", storagePath,
                              Fault::withStatus(206, flipped(file.encrypted, 5), "application/octet-stream"));
         },
         Outcome::undecryptable, 0, 0, {}},
        {"storage answers short, the service in full", true, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", storagePath, Fault::truncated(1)); }, Outcome::complete, 0,
         1, {}},
        {"storage cut off halfway, the service in full", true, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", storagePath, Fault::cutOff()); }, Outcome::complete, 0, 1,
         {}},
        {"two service failures, then an answer", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::error(503, "unavailable"), 2); },
         Outcome::complete, 0, 3, {500'000'000, 1'000'000'000}},
        {"the service is busy, then answers", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::error(429, "slow_down")); },
         Outcome::complete, 0, 2, {500'000'000}},
        {"the service fails four times", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::error(503, "unavailable"), 4); },
         Outcome::apiError, 503, 4, {500'000'000, 1'000'000'000, 2'000'000'000}},
        {"the service cuts its answer off, then answers", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::cutOff()); },
         Outcome::complete, 0, 2, {500'000'000}},
        {"the service has no such content", false, 3 * P,
         [](auto& service, auto&) { service.addFault("GET", servicePath, Fault::error(404, "not_found")); },
         Outcome::apiError, 404, 1, {}},
        {"both storage and the service fail once", true, 3 * P,
         [](auto& service, auto&) {
             service.addFault("GET", storagePath, Fault::withStatus(500));
             service.addFault("GET", servicePath, Fault::error(502, "bad_gateway"));
         },
         Outcome::complete, 0, 1, {500'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = DirectTransport::make(nullptr, c.direct);
        engine->setDirect(transport);
        service->clearFaults();
        service->clearJournal();
        {
            std::lock_guard<std::mutex> guard(logMutex);
            waits.clear();
        }
        const auto file = storeFile(c.size);
        c.arrange(*service, file);
        const auto target = destination();
        // Whatever stood at the destination before is replaced, never kept as a result.
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << "stale";
        }
        try {
            engine->download(file.node, target);
            EXPECT_EQ(c.outcome, Outcome::complete) << "the download succeeded";
            EXPECT_TRUE(readWholeFile(target) == file.plaintext);
        } catch (const EngineError& error) {
            EXPECT_EQ(c.outcome, Outcome::incomplete) << error.what();
            EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
            EXPECT_STREQ(error.what(), incompletePiece);
        } catch (const VTCrypto::CryptoError& error) {
            EXPECT_EQ(c.outcome, Outcome::undecryptable) << error.what();
            EXPECT_EQ(error.code(), VTCrypto::CryptoError::Code::decryptFailed);
        } catch (const APIError& error) {
            EXPECT_EQ(c.outcome, Outcome::apiError) << error.what();
            EXPECT_EQ(error.status(), c.status);
        }
        for (const auto& line : log()) EXPECT_EQ(line.find("sig="), std::string::npos) << line;
        if (c.outcome != Outcome::complete) {
            EXPECT_FALSE(std::filesystem::exists(target)) << "a failed download left its file behind";
        }
        EXPECT_EQ(serviceReads().size(), c.serviceReads);
        EXPECT_EQ(retryWaits(), c.waitsNs);
    }
}

// A stored content that was damaged fails the same way whichever road it takes.
TEST_F(DownloadTest, DamagedContentFailsOnBothRoads) {
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through the service");
        transport->setEnabled(direct);
        const std::string plaintext = patternBytes(2 * P + 3, 9);
        const auto key = VTCrypto::randomKey();
        std::string encrypted;
        for (std::int64_t i = 0; i < 3; ++i) {
            const auto piece = bytesOf(plaintext).subspan(static_cast<std::size_t>(i * P),
                                                          static_cast<std::size_t>(VTCrypto::pieceLength(i, 2 * P + 3)));
            // The pieces are swapped: each is intact, but not at its own place.
            const std::uint64_t index = i == 0 ? 1 : (i == 1 ? 0 : 2);
            const Bytes sealed = VTCrypto::encryptPiece(piece, index, i == 2, key);
            encrypted.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
        }
        const std::string name = direct ? "swapped direct.bin" : "swapped.bin";
        const auto remote =
            service->addFile("root", VTCrypto::encryptName(name, ring->subkeys()), VTCrypto::nameTag("root", name, ring->subkeys()),
                             encrypted, 2 * P + 3, base64URL(VTCrypto::wrapFileKey(key, ring->subkeys())));
        const auto node = engine->applyOne(remote);
        EXPECT_THROW(engine->download(node, destination()), VTCrypto::CryptoError);
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
}

// A cancellation test that turns true stops the download at the next finished batch, which is
// not written; the failed download leaves no file.
TEST_F(DownloadTest, CancellationTestStopsAtTheNextBatch) {
    engine->setOptions({.downloadLanes = 1});
    const auto file = storeFile(3 * 8 * P);
    std::atomic<bool> cancelled{false};
    std::vector<std::int64_t> progress;
    try {
        engine->download(
            file.node, destination(), std::nullopt, [&] { return cancelled.load(); },
            [&](std::int64_t done, std::int64_t) {
                progress.push_back(done);
                cancelled = true;
            });
        ADD_FAILURE() << "the download was not cancelled";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
        EXPECT_STREQ(error.what(), "Cancelled.");
    }
    EXPECT_EQ(progress, std::vector<std::int64_t>{8 * P});
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_LE(storageReads().size(), 2u) << "no batch starts after the cancellation was seen";

    // Cancelled before anything started: no request at all.
    service->clearJournal();
    EXPECT_THROW(engine->download(file.node, destination(), std::nullopt, [] { return true; }), EngineError);
    EXPECT_TRUE(storageReads().empty());
    EXPECT_TRUE(contentURLRequests().empty());
}

// Cancelling the task while every lane waits on storage ends all of them promptly: the download
// fails with the cancellation, reads nothing through the service and leaves no file.
TEST_F(DownloadTest, CancellingTheTaskStopsEveryLane) {
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through the service");
        transport = DirectTransport::make(nullptr, direct);
        engine->setDirect(transport);
        service->clearFaults();
        service->clearJournal();
        const auto file = storeFile(6 * 8 * P);
        service->addFault("GET", direct ? storagePath : servicePath, Fault::delayed(std::chrono::seconds(60)), 0);
        auto task = Task<void>::spawn([&] { engine->download(file.node, destination()); });
        // Every lane waits on its read: the cancellation ends transfers under way, not ones to come.
        ASSERT_TRUE(service->waitForArrivals("GET", direct ? storagePath : servicePath,
                                             static_cast<std::size_t>(engine->options().downloadLanes)));
        const auto started = std::chrono::steady_clock::now();
        task.cancel();
        EXPECT_THROW(task.value(), CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (direct) {
            EXPECT_TRUE(serviceReads().empty());
            EXPECT_TRUE(transport->readsAllowed(engine->api())) << "a cancelled read pauses nothing";
        }
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
}

// Signed URLs are secrets: they appear in no log line and no error text, even when storage fails.
TEST_F(DownloadTest, SignedURLsStayOutOfLogsAndErrors) {
    LogCapture capture;
    transport = DirectTransport::make(nullptr, true);  // the default "direct" log writer
    engine->setDirect(transport);
    const auto file = storeFile(2 * P);
    service->addFault("GET", storagePath, Fault::withStatus(403), 2);
    engine->download(file.node, destination("a.bin"));
    service->clearFaults();

    transport = DirectTransport::make(nullptr, true);
    engine->setDirect(transport);
    service->addFault("GET", storagePath, Fault::dropConnection());
    service->addFault("GET", servicePath, Fault::error(404, "not_found"));
    try {
        engine->download(file.node, destination("b.bin"));
        ADD_FAILURE() << "the download succeeded";
    } catch (const APIError& error) {
        EXPECT_EQ(std::string(error.what()).find("sig="), std::string::npos) << error.what();
    }

    EXPECT_FALSE(capture.text().empty());
    EXPECT_EQ(capture.text().find("sig="), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("/storage/"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find(service->token()), std::string::npos);
}

}  // namespace
// A destination that cannot be opened or written fails the download with the file error, and
// leaves nothing that could pass for the file. Tests run as root, so permissions cannot stand
// in for these: a folder takes the file's place, or the folder is a tmpfs too small to hold it.
TEST_F(DownloadTest, DestinationThatCannotBeOpenedOrWrittenFailsWithTheFileError) {
    struct LocalCase {
        const char* name;
        const char* error;  // the start of the message
        // Prepares the destination; false when the case cannot be arranged on this machine.
        std::function<bool(const std::filesystem::path&)> arrange;
        bool leavesFolder;
    };
    const std::vector<LocalCase> cases = {
        {"a folder stands where the file goes", "Couldn't open the downloaded file",
         [](const std::filesystem::path& target) { return std::filesystem::create_directory(target); }, true},
        {"the disk fills up", "Couldn't write the downloaded file",
         [](const std::filesystem::path& target) {
             return ::mount("tmpfs", target.parent_path().c_str(), "tmpfs", 0, "size=256k") == 0;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = storeFile(2 * P);
        const auto target = destination(std::string("local-") + std::to_string(&c - cases.data())) / "out.bin";
        std::filesystem::create_directory(target.parent_path());
        if (!c.arrange(target)) {
            if (testing::runningInCI()) ADD_FAILURE() << "the case could not be arranged";
            std::printf("skipping case \"%s\": it cannot be arranged here\n", c.name);
            continue;
        }
        struct Unmount {
            std::filesystem::path folder;
            bool mounted;
            ~Unmount() {
                if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
            }
        } unmount{target.parent_path(), !c.leavesFolder};
        try {
            engine->download(file.node, target);
            ADD_FAILURE() << "the download succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
        }
        EXPECT_EQ(std::filesystem::is_directory(target), c.leavesFolder);
        if (!c.leavesFolder) {
            EXPECT_FALSE(std::filesystem::exists(target)) << "a failed download left its file behind";
        }
    }
}

}  // namespace vt::downloadtest

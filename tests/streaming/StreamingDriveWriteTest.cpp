/*
 * Follows written bytes through the drive: a first write makes a private staging copy, a close
 * snapshots a changed copy into the outbox for upload, and recovery after a restart moves what was
 * never sent from staging to the outbox. Each copy and each snapshot is a pair of files under one
 * key, the contents in .data and the manifest in .json, and most checks look at those pairs on the
 * disk. Item fields such as dirty and queuedUploads are shared state under the tree's lock. The
 * fixture plays the other device and the earlier run, by storing encrypted files on the service
 * and by leaving pairs behind. One test also needs a process that dies while writing, so a static
 * initializer can turn the whole program into that writer before main starts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/RetryRule.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingPaths.h"
#include "platform/fs/FileSystem.h"
#include "platform/json/Json.h"
#include "testing/ChildProcess.h"
#include "testing/RunningInCI.h"
#include "testing/SmallDisk.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;
using Manifest = StreamingDrive::UploadManifest;

// ---- A process killed in the middle of writing ----
//
// The test program runs again as a child that writes a new file on a drive over the given data
// folder and is killed before it closes it.

constexpr const char* killedWriterFlag = "VT_STREAMING_KILLED_WRITER";
// Must stay above killedWriterMode: statics in one source file are initialized from top to bottom,
// and the child uses this string during that initialization. The parent compares the recovered
// file with the same string.
const std::string killedWriterBytes = "written before the process died";

// The initializer runs before main, so a child never reaches the test runner: each path through it
// with the variable set ends the process. In a normal run the variable is unset, the lambda
// returns false and the tests go ahead.
[[maybe_unused]] const bool killedWriterMode = [] {
    const char* dataDir = std::getenv(killedWriterFlag);
    if (!dataDir) return false;
    try {
        const auto drive = StreamingDrive::create(dataDir, nullptr, 1'000'000'000);
        const auto made = drive->createFile("draft.txt", StreamingDrive::rootID);
        drive->open(made.id, true, true);
        // Nothing closes the file after this, so no snapshot is taken and the bytes exist only in
        // the staging copy.
        drive->write(made.id, 0, bytesOf(killedWriterBytes));
        std::printf("child-wrote\n");
        // SIGKILL lets no exit handler run, so output still in the buffer would be lost and the
        // parent would not find "child-wrote".
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::printf("child failed: %s\n", error.what());
        std::fflush(stdout);
        // Leaves at once, without running main or static destructors. Status 3 differs from the -1
        // the parent expects of a killed child, and the message printed above tells why.
        std::_Exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    // Reached only if the signal did not end the process, and then the parent sees status 4.
    std::_Exit(4);
}();

std::string text(const Bytes& bytes) { return toText(bytes); }

std::string fileText(const stdfs::path& path) { return fs::readFile(path); }

// Gives the permission bits together with setuid, setgid and sticky, without the file type. If
// stat fails, the test is marked as failed and the result is 0, because the struct starts zeroed.
mode_t modeOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because a directory iterator promises no order. For one pair this puts key.data before
// key.json, which is why callers can take the key from names[0].
std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Adds to the base fixture what write tests need: remote files with known plaintext, a count of
// downloads, and staging or outbox pairs made by hand.
class StreamingWrite : public StreamingTest {
protected:
    // A file stored on the service by another device with real encrypted contents, and synced.
    struct Stored {
        // The service's id for the file. The drive's own item id is a different number, which
        // tests get with idOf.
        std::string nodeId;
        std::string plaintext;
    };
    // Does the uploading device's work: makes the plaintext, seals it piece by piece, wraps the
    // key, stores the result and syncs so that the drive can find the name.
    Stored storeRemote(const std::string& name, std::int64_t size) {
        Stored out;
        out.plaintext.resize(static_cast<std::size_t>(size));
        // Seeding with the size makes the contents repeatable, and also gives two files of equal
        // size equal contents.
        std::mt19937 random(static_cast<unsigned>(size));
        // Only lower-case letters, so the upper-case text that tests write over them cannot match
        // what was there before.
        for (auto& c : out.plaintext) c = static_cast<char>('a' + random() % 26);
        const auto key = VTCrypto::randomKey();
        std::string encrypted;
        const std::int64_t count = VTCrypto::pieceCount(size);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto piece = bytesOf(out.plaintext)
                                   .subspan(static_cast<std::size_t>(i * VTCrypto::pieceSize),
                                            static_cast<std::size_t>(VTCrypto::pieceLength(i, size)));
            // Each piece is sealed with its index and with a flag that is true for the last piece
            // alone, so both must follow the piece's real place in the file.
            const Bytes sealed = VTCrypto::encryptPiece(piece, static_cast<std::uint64_t>(i), i == count - 1, key);
            encrypted.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
        }
        // The file key is wrapped with subkeys of the fixture's own ring, the same ring that seals
        // the names.
        const std::string wrapped = base64URL(VTCrypto::wrapFileKey(key, ring->subkeys()));
        // The size passed here is that of the plaintext, not of the longer sealed bytes. The drive
        // reports this size and plans its download by it.
        out.nodeId = service->addFile("root", seal(name), tag("root", name), encrypted, size, wrapped).id;
        sync();
        return out;
    }
    // Requests that fetched stored contents, through the service or straight from storage.
    std::size_t contentFetches() const {
        std::size_t n = service->requests("GET", "/storage").size();
        for (const auto& entry : service->requests("GET", "/v1/content/")) {
            // A path ending in /url asks where the contents are and does not fetch them. Counting
            // it too would make one read straight from storage look like two fetches.
            if (!entry.path.ends_with("/url")) ++n;
        }
        return n;
    }
    std::size_t write(std::uint64_t id, std::int64_t offset, const std::string& bytes) {
        return drive->write(id, offset, bytesOf(bytes));
    }
    // Asks for at most 1 << 24 = 16'777'216 bytes, so a test file must not be larger or it would
    // come back cut.
    std::string readAll(std::uint64_t id) { return text(drive->read(id, 0, 1 << 24)); }
    // Empty when the text is no valid manifest, so callers assert the result before they look
    // inside.
    std::optional<Manifest> manifestAt(const stdfs::path& path) { return Manifest::decode(fileText(path)); }
    // The item must exist and hold a staging copy, since neither is checked here.
    stdfs::path stagingOf(std::uint64_t id) { return *drive->tree().item(id)->staging(); }
    // A staging copy with its manifest as an earlier run left it.
    void leaveStaging(const std::string& key, const std::string& contents, std::optional<std::int64_t> snapshotAt,
                      std::optional<std::string> nodeId = std::nullopt, std::uint64_t itemID = 77) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before anything reads it. The file's modification time is therefore about now,
        // and tests choose snapshotAt relative to that.
        std::ofstream(drive->stagingDir() / (key + ".data")) << contents;
        // The fields are filled by position: 1000 is the mtime, the empty value after it is the
        // recovered mark, and then comes snapshotAt. The round-trip test below gives every field a
        // value and shows the full order.
        Manifest m{key, itemID, "root", "left " + key.substr(0, 4), std::move(nodeId), std::nullopt, 1000, std::nullopt, snapshotAt,
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::ofstream(drive->stagingDir() / (key + ".json")) << m.encode();
    }
    // A snapshot an earlier run left in the outbox for the item.
    void leaveSnapshot(const std::string& id, const std::string& contents, std::uint64_t itemID) {
        std::ofstream(drive->outboxDir() / (id + ".data")) << contents;
        // An outbox manifest carries createdAt and no snapshotAt; a staging manifest has it the
        // other way round. The item id ties the snapshot to copies of the same file.
        Manifest m{id, itemID, "root", "left " + id.substr(0, 4), std::nullopt, std::nullopt, 1000, std::nullopt, std::nullopt,
                   Clock::nowMs(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::ofstream(drive->outboxDir() / (id + ".json")) << m.encode();
    }
};

TEST_F(StreamingWrite, WritesReadBackAndSizeFollowsOffsetsAndTruncation) {
    const auto made = drive->createFile("notes.txt", StreamingDrive::rootID);
    drive->open(made.id, true, true);
    EXPECT_EQ(write(made.id, 0, "hello"), 5u);
    EXPECT_EQ(readAll(made.id), "hello");

    // The file holds 5 bytes, so writing 5 at offset 10 leaves bytes 5 to 9 as a gap and makes the
    // size 15.
    EXPECT_EQ(write(made.id, 10, "world"), 5u) << "past the end: the gap reads as zeros";
    EXPECT_EQ(readAll(made.id), std::string("hello") + std::string(5, '\0') + "world");
    EXPECT_EQ(drive->attributes(made.id).size, 15);
    EXPECT_EQ(text(drive->read(made.id, 12, 100)), "rld") << "a read is cut at the end";
    EXPECT_EQ(text(drive->read(made.id, 99, 10)), "") << "a read past the end gives nothing";

    drive->setSize(made.id, 3);
    EXPECT_EQ(readAll(made.id), "hel");
    // The file once held "hello", so a truncation that only noted a smaller size would bring back
    // "lo" here.
    drive->setSize(made.id, 6);
    EXPECT_EQ(readAll(made.id), std::string("hel") + std::string(3, '\0')) << "growing adds zeros, never old bytes";
    EXPECT_EQ(drive->attributes(made.id).size, 6);
    EXPECT_EQ(modeOf(stagingOf(made.id)), 0600u);

    struct Case {
        std::function<void()> operation;
        int expected;
        const char* why;
    };
    // Adding a length to an offset this close to the limit overflows a signed 64-bit value, so the
    // drive has to compare before it adds. A write past the limit is EFBIG, while the same
    // overflow in a read is EINVAL.
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {[&] { write(made.id, -1, "x"); }, EINVAL, "a negative write offset"},
        {[&] { write(made.id, largest - 1, "xyz"); }, EFBIG, "a write ending past the largest file size"},
        {[&] { drive->read(made.id, -5, 1); }, EINVAL, "a negative read offset"},
        {[&] { drive->read(made.id, largest, 10); }, EINVAL, "a read whose end overflows"},
        {[&] { drive->setSize(made.id, -1); }, EINVAL, "a negative size"},
        {[&] { write(StreamingDrive::rootID, 0, "x"); }, EISDIR, "a directory has no contents"},
        {[&] { write(0xDEAD, 0, "x"); }, ESTALE, "an unknown id"},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoOf(c.operation), c.expected) << c.why;
    EXPECT_EQ(readAll(made.id), std::string("hel") + std::string(3, '\0')) << "failed calls change nothing";

    // Comes last, because from here on the drive refuses the writes that the checks above depend
    // on.
    drive->readOnly = true;
    EXPECT_EQ(errnoOf([&] { write(made.id, 0, "x"); }), EROFS);
    EXPECT_EQ(errnoOf([&] { drive->setSize(made.id, 0); }), EROFS);
}

// Both writers need the staging copy, but only the first may make it. The second has to wait at
// the item's gate and then write into the finished copy, or one of the two changes would be lost.
TEST_F(StreamingWrite, FirstWriteDownloadsTheWholeFileOnceWhileASecondWriterWaits) {
    const auto stored = storeRemote("report.txt", 300'000);
    const auto id = idOf("report.txt");
    drive->open(id, true, true);
    EXPECT_EQ(readAll(id), stored.plaintext) << "before any write, reads come from the pieces";
    EXPECT_FALSE(drive->tree().item(id)->staging());

    // Counted after the plain read above, which fetched contents of its own.
    const std::size_t fetchesBefore = contentFetches();
    // The delay keeps the first writer's download open long enough for the second writer to start
    // while it runs.
    service->addFault("GET", ".*", testing::Fault::delayed(std::chrono::milliseconds(300)), 1000);
    const std::size_t arrivalsBefore = service->arrivals();
    std::thread first([&] { write(id, 0, "FIRST"); });
    // Once a request has arrived, the first writer is known to be downloading, so the second
    // cannot become the one that makes the copy.
    ASSERT_TRUE(service->waitForArrivals(arrivalsBefore + 1));
    const auto item = drive->tree().item(id);
    std::thread second([&] { write(id, 100, "SECOND"); });
    while (item->gate.waitingCount() == 0 && !item->staging()) std::this_thread::yield();
    // The loop above also ends once the copy exists, in case the second writer comes too late to
    // be seen waiting at the gate.
    first.join();
    second.join();

    // The writes cover bytes 0 to 4 and 100 to 105. They don't overlap, so the result is the same
    // whichever lands first.
    auto expected = stored.plaintext;
    expected.replace(0, 5, "FIRST");
    expected.replace(100, 6, "SECOND");
    EXPECT_EQ(readAll(id), expected);
    EXPECT_EQ(contentFetches() - fetchesBefore, 1u) << "one download made the staging copy";
    EXPECT_EQ(modeOf(stagingOf(id)), 0600u) << "a downloaded staging copy is private too";
    EXPECT_EQ(modeOf(drive->stagingDir()), 0700u);
    const auto manifest = manifestAt(drive->stagingDir() / (*item->stagingKey() + ".json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->nodeId, stored.nodeId);
    EXPECT_TRUE(manifest->baseContentId);
}

// No old byte survives a cut to zero, so the staging copy can start empty. The item must still
// become dirty, or the service would keep the old contents.
TEST_F(StreamingWrite, TruncatingARemoteFileToZeroDownloadsNothing) {
    storeRemote("big.bin", 200'000);
    const auto id = idOf("big.bin");
    const std::size_t before = contentFetches();
    drive->setSize(id, 0);
    EXPECT_EQ(contentFetches(), before);
    EXPECT_EQ(readAll(id), "");
    EXPECT_TRUE(drive->tree().item(id)->dirty);
}

// Checks both sides of a close: the pair in the outbox, which is what gets uploaded, and the
// staging copy, which stays behind with a note of when it was snapshotted.
TEST_F(StreamingWrite, CloseSnapshotsADirtyCopyIntoTheOutboxWithItsManifest) {
    const auto stored = storeRemote("doc.txt", 1000);
    const auto id = idOf("doc.txt");
    drive->open(id, true, true);
    write(id, 0, "CHANGED");
    EXPECT_FALSE(drive->hasUploadsInFlight());
    drive->close(id, false, false);

    const auto item = drive->tree().item(id);
    const auto names = namesIn(drive->outboxDir());
    ASSERT_EQ(names.size(), 2u);
    // The key is random, so the test learns it from the file name and then expects the pair to
    // share it.
    const auto snapshotId = stdfs::path(names[0]).stem().string();
    EXPECT_EQ(names, (std::vector<std::string>{snapshotId + ".data", snapshotId + ".json"}));
    EXPECT_TRUE(StreamingDrive::isKey(snapshotId));
    EXPECT_TRUE(drive->hasUploadsInFlight());
    auto expected = stored.plaintext;
    expected.replace(0, 7, "CHANGED");
    // The snapshot holds the whole file of 1000 bytes, not just the 7 that were written.
    EXPECT_EQ(fileText(drive->outboxDir() / (snapshotId + ".data")), expected);
    EXPECT_EQ(modeOf(drive->outboxDir() / (snapshotId + ".data")), 0600u);
    EXPECT_EQ(modeOf(drive->outboxDir() / (snapshotId + ".json")), 0600u);

    const auto outbox = manifestAt(drive->outboxDir() / (snapshotId + ".json"));
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->itemID, id);
    EXPECT_EQ(outbox->parentId, "root");
    EXPECT_EQ(outbox->name, "doc.txt");
    EXPECT_EQ(outbox->nodeId, stored.nodeId);
    EXPECT_TRUE(outbox->createdAt);
    EXPECT_FALSE(outbox->snapshotAt);

    // Guards the item fields read below. The lock is recursive, so this thread may call
    // scheduleFlush while holding it, even if that call takes the lock again.
    std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
    EXPECT_FALSE(item->dirty);
    EXPECT_EQ(item->queuedUploads, 1);
    EXPECT_TRUE(item->staging()) << "a copy waiting for upload stays";
    const auto staging = manifestAt(drive->stagingDir() / (*item->stagingKey() + ".json"));
    ASSERT_TRUE(staging);
    // The time has to be on the disk as well as in the item, because recovery in a later run has
    // only the manifest to compare with the copy's own time.
    EXPECT_EQ(staging->snapshotAt, item->snapshotAt);

    drive->outbox().scheduleFlush(item);
    EXPECT_EQ(item->queuedUploads, 1) << "a clean item is not snapshotted again";
    EXPECT_EQ(namesIn(drive->outboxDir()).size(), 2u);
}

// A sync promises that the data would outlast a crash. That takes the manifest as well as the
// bytes, since recovery drops a copy that has no manifest.
TEST_F(StreamingWrite, SyncPutsTheCopyAndItsRecordOnTheDiskOrFailsWithEIO) {
    const auto id = drive->createFile("log.txt", StreamingDrive::rootID).id;
    drive->open(id, true, true);
    write(id, 0, "line one");
    drive->sync(id);
    const auto item = drive->tree().item(id);
    const auto staging = manifestAt(drive->stagingDir() / (*item->stagingKey() + ".json"));
    ASSERT_TRUE(staging) << "the record a restart finds the copy by";
    EXPECT_EQ(staging->name, "log.txt");
    // A copy that can't be flushed (here: gone underneath) is a failed sync, not a quiet success.
    stdfs::remove(*item->staging());
    EXPECT_EQ(errnoOf([&] { drive->sync(id); }), EIO);
    drive->close(id, false, false);
    // A file with no copy of its own has nothing of this device's to flush.
    storeRemote("remote.txt", 10);
    // 0 means nothing was thrown. The file was never written here, so it has no staging copy and
    // the sync has nothing to do.
    EXPECT_EQ(errnoOf([&] { drive->sync(idOf("remote.txt")); }), 0);
}

// Three kinds of item must not reach the outbox: names that stay on this device, whatever lies
// inside a local folder, and files whose parent has no node on the service.
TEST_F(StreamingWrite, SnapshotsAreSkippedForLocalUnlinkedAndHomelessItems) {
    const auto local = drive->createFile(".DS_Store", StreamingDrive::rootID);
    write(local.id, 0, "finder");
    drive->close(local.id, false, false);
    // A local file's contents live in localDir, apart from the staging folder that recovery goes
    // through.
    EXPECT_TRUE(stdfs::exists(drive->localDir() / (*drive->tree().item(local.id)->stagingKey() + ".data")));
    EXPECT_TRUE(drive->attributes(local.id).isLocalOnly);

    const auto localDir = drive->createDirectory(".Spotlight-V100", StreamingDrive::rootID);
    const auto inside = drive->createFile("index", localDir.id);
    EXPECT_TRUE(drive->attributes(inside.id).isLocalOnly) << "anything inside a local folder is local";

    // A new file in a folder that is not on the service yet has nowhere to go.
    const auto homeless = std::make_shared<StreamingDrive::Item>(drive->tree().randomID(), false, StreamingDrive::Backing::pending(),
                                                                 localDir.id, "x", 1, 1);
    // The item is built by hand and never added to the tree, and no file is written at this path.
    // Its parent is the local folder, which has no node on the service.
    homeless->setStaging(drive->stagingDir() / "x.data");
    homeless->dirty = true;
    drive->outbox().scheduleFlush(homeless);
    // Staying dirty is what lets a later flush pick the file up once its folder has a node.
    EXPECT_TRUE(homeless->dirty);
    EXPECT_EQ(homeless->queuedUploads, 0);
    EXPECT_FALSE(drive->hasUploadsInFlight());
}

TEST_F(StreamingWrite, NoRoomForADownloadOrASnapshotLosesNothing) {
    // A remote file larger than the disk could hold beside the free-space margin.
    const std::int64_t huge = std::int64_t{1} << 55;
    // The declared size alone has to stop the write. The two stored bytes are no valid sealed
    // piece, and no request should get as far as reading them.
    service->addFile("root", seal("huge.bin"), tag("root", "huge.bin"), "xx", huge, "d3JhcHBlZC1rZXk");
    sync();
    const auto hugeId = idOf("huge.bin");
    const std::size_t before = contentFetches();
    EXPECT_EQ(errnoOf([&] { write(hugeId, 0, "x"); }), ENOSPC);
    EXPECT_EQ(contentFetches(), before) << "nothing is downloaded that could not be kept";
    EXPECT_FALSE(drive->tree().item(hugeId)->staging());

    std::vector<std::string> lines;
    std::mutex linesLock;
    // The callback locks because the drive may log from another thread.
    drive->setLog([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
    });
    const auto made = drive->createFile("kept.txt", StreamingDrive::rootID);
    drive->open(made.id, true, true);
    write(made.id, 0, "precious");
    // The outbox can take nothing: the snapshot fails and the copy stays dirty for a later flush.
    stdfs::remove_all(drive->outboxDir());
    // With a plain file where the folder was, nothing can be created inside it, so the snapshot
    // fails however much room the disk has. The close still must not throw, since the bytes are
    // kept in staging.
    std::ofstream(drive->outboxDir()) << "in the way";
    drive->close(made.id, false, false);
    const auto item = drive->tree().item(made.id);
    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        EXPECT_TRUE(item->dirty);
        EXPECT_EQ(item->queuedUploads, 0);
    }
    {
        std::lock_guard<std::mutex> guard(linesLock);
        // Comparing the whole list also proves that one failed snapshot logs one line and nothing
        // else.
        EXPECT_EQ(lines, std::vector<std::string>{"couldn't snapshot kept.txt for upload"});
    }
    EXPECT_EQ(readAll(made.id), "precious");

    // Puts the folder back as it was, so the same item can be flushed again without another write.
    stdfs::remove(drive->outboxDir());
    stdfs::create_directory(drive->outboxDir());
    drive->outbox().scheduleFlush(item);
    EXPECT_EQ(namesIn(drive->outboxDir()).size(), 2u) << "the next flush takes the snapshot";
    // The callback refers to two locals of this test, so it has to be detached before they go out
    // of scope.
    drive->setLog(nullptr);
}

// The disk fills up while the first write's download makes the staging copy: the writer gets
// ENOSPC (a full disk, not an I/O error), no partial copy stays, what was written before is kept,
// and once there is room again the same write succeeds. The staging folder is a disk of its own
// that looks roomy when the download starts and shrinks while its first request is retried.
TEST_F(StreamingWrite, ADiskFillingDuringTheFirstDownloadFailsTheWriteWithENOSPC) {
    // The free-space margin plus 64 MiB. The file of two pieces passes the check made before the
    // download, so the failure has to come later, while bytes are being written.
    const std::size_t roomy = static_cast<std::size_t>(DriveStaging::stagingMargin) + (64u << 20);
    // Mounted before any file is made, because a mount hides whatever the folder already held.
    testing::SmallDisk disk(drive->stagingDir(), roomy);
    if (!disk.mounted()) {
        // On a developer's machine a refused mount skips the test. In CI it fails instead, so the
        // case cannot silently stop being tested there.
        if (testing::runningInCI()) FAIL() << "could not mount a small file system: " << disk.error();
        GTEST_SKIP() << "mounting a small file system is not allowed here: " << disk.error();
    }
    const auto stored = storeRemote("big.bin", 2 * VTCrypto::pieceSize);
    const auto id = idOf("big.bin");
    const auto made = drive->createFile("kept.txt", StreamingDrive::rootID);
    drive->open(made.id, true, true);
    write(made.id, 0, "written before the disk filled");
    // Holds the pair of kept.txt and whatever the new file system itself put there, so the later
    // comparison shows only what the failed write left.
    const auto before = namesIn(drive->stagingDir());

    // Turns off reads straight from storage, so that the download goes through the content path
    // matched by the fault below.
    service->setDirectReads(false);
    service->addFault("GET", "/v1/content/[^/]+", testing::Fault::error(503, "unavailable"));
    std::atomic<bool> shrunk{false};
    // The 503 makes the download wait before it tries again, and this hook runs in place of that
    // wait. The disk therefore shrinks at a known point: after the room check and before the
    // contents arrive.
    RetryRule::setWait([&](std::chrono::nanoseconds) {
        // The exchange lets only the first wait shrink the disk, even if more waits follow or
        // several threads wait at once.
        if (!shrunk.exchange(true)) {
            // Room for a single piece cannot hold a copy of two pieces.
            EXPECT_TRUE(disk.resize(VTCrypto::pieceSize)) << "the disk did not shrink";
        }
    });
    // Puts the normal wait back on every way out, including an early return from ASSERT. It is
    // declared after disk and shrunk and so destroyed before them, which means the hook never
    // outlives what it refers to.
    struct RestoreWait {
        ~RestoreWait() { RetryRule::setWait({}); }
    } restoreWait;

    EXPECT_EQ(errnoOf([&] { write(id, 0, "x"); }), ENOSPC);
    // Without this check, ENOSPC from the test made before the download would also pass, and the
    // case of a disk filling midway would go untested.
    EXPECT_TRUE(shrunk) << "the disk filled during the download";
    EXPECT_FALSE(drive->tree().item(id)->staging());
    EXPECT_EQ(namesIn(drive->stagingDir()), before) << "no partial staging copy stays";
    EXPECT_EQ(readAll(made.id), "written before the disk filled");

    ASSERT_TRUE(disk.resize(roomy));
    // The failed attempt must leave the item as if it had never been written, so this write starts
    // a fresh download and makes a whole copy.
    EXPECT_EQ(errnoOf([&] { write(id, 0, "x"); }), 0);
    auto expected = stored.plaintext;
    expected[0] = 'x';
    // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch does not print both files in full.
    EXPECT_TRUE(readAll(id) == expected);
}

// Where a new time goes depends on the item: a clean remote file has a node that can be changed at
// once, while a new file has none yet, so its time waits in the manifest and goes up with the
// contents.
TEST_F(StreamingWrite, NewTimesGoToTheServiceOrTravelWithTheCopy) {
    const auto stored = storeRemote("dated.txt", 20);
    const auto id = idOf("dated.txt");
    const std::int64_t when = 1'600'000'000'000;
    // The drive takes a time point, while nodes, attributes and manifests all hold milliseconds
    // since 1970.
    drive->setModified(id, std::chrono::system_clock::time_point(std::chrono::milliseconds(when)));
    EXPECT_EQ(service->node(stored.nodeId)->mtime, when) << "a clean remote file changes its time on the service";
    EXPECT_EQ(drive->attributes(id).mtime, when);

    const auto made = drive->createFile("new.txt", StreamingDrive::rootID);
    drive->setModified(made.id, std::chrono::system_clock::time_point(std::chrono::milliseconds(when)));
    const auto manifest = manifestAt(drive->stagingDir() / (*drive->tree().item(made.id)->stagingKey() + ".json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->mtime, when) << "a new file's time is kept in its staging manifest";
    EXPECT_EQ(drive->attributes(made.id).mtime, when);
}

TEST_F(StreamingWrite, ManifestsRoundTripAndRefuseAnythingButAKey) {
    const std::string key = StreamingDrive::newKey();
    // The item id is 2^64 - 16. A signed 64-bit number cannot hold it, and a double would round it
    // to 2^64, so the JSON code must keep it as an unsigned integer.
    const Manifest full{key, 0xFFFF'FFFF'FFFF'FFF0ull, "p", "n", "node", "content", 5, true, 6, 7, "account-1", "chain-1",
                        std::vector<std::string>{"c1", "c2"}, true};
    EXPECT_EQ(Manifest::decode(full.encode()), full) << "an item id above 2^63 stays exact";

    const Manifest bare{key, std::nullopt, "root", "new.txt", std::nullopt, std::nullopt, 9, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto encoded = bare.encode();
    // An optional field that is not set is left out altogether, not written as null.
    for (const char* absent : {"nodeId", "baseContentId", "recovered", "snapshotAt", "createdAt", "itemID", "account", "chain", "ownContents", "replacing"}) {
        EXPECT_EQ(encoded.find(absent), std::string::npos) << absent;
    }
    EXPECT_LT(encoded.find("\"id\""), encoded.find("\"mtime\"")) << "keys are sorted";

    const std::string lower = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    // The id becomes a file name in the staging and outbox folders, so only the exact upper-case
    // form with dashes may pass. The third row has the right length of 36 but no dashes. The rows
    // after it leave out the id, leave out the parent, or give a negative item id.
    const char* refused[] = {
        R"({"id":"../../etc/passwd","parentId":"root","name":"a","mtime":1})",
        R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","parentId":"root","name":"a","mtime":1})",
        R"({"id":"1B4E28BA2FA111D2883F0016D3CCA427AAAA","parentId":"root","name":"a","mtime":1})",
        R"({"parentId":"root","name":"a","mtime":1})",
        R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"a","mtime":1})",
        R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","parentId":"root","name":"a","mtime":1,"itemID":-4})",
        "not json",
    };
    for (const char* t : refused) EXPECT_FALSE(Manifest::decode(t)) << t;
    EXPECT_TRUE(Manifest::decode(R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","parentId":"root","name":"a","mtime":1,"x":2})"))
        << "unknown keys are ignored";
}

// Runs this program a second time as the killed writer, then opens drives over the folder it left
// behind. The bytes must turn up in the outbox exactly once, however often the drive starts.
TEST_F(StreamingWrite, RecoveryAfterAKilledWriterPutsTheCopyInTheOutboxOnce) {
    const auto dataDir = home.path() / "killed";
    stdfs::create_directories(dataDir);
    std::vector<std::string> env = {std::string(killedWriterFlag) + "=" + dataDir.string(), "PATH=/usr/bin:/bin",
                                    "HOME=" + home.path().string()};
    // Sanitizer settings are passed on by name because the environment above is built from
    // scratch. They let the child run under the same rules as its parent.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    const auto child = testing::runSelf(env);
    ASSERT_NE(child.output.find("child-wrote"), std::string::npos) << child.output;
    // Statuses 3 and 4 are the child's own exits, so -1 shows that the signal ended it.
    EXPECT_EQ(child.status, -1) << "the child was killed";

    // The first start moves the copy from staging to the outbox. The second finds staging empty
    // and must neither add a second snapshot nor lose the first. Uploads are held, so the pair is
    // still there to be counted.
    for (int start = 0; start < 2; ++start) {
        const auto again = StreamingDrive::create(dataDir, nullptr, 1'000'000'000, heldUploads);
        again->outbox().recoverStaging();
        const auto names = namesIn(again->outboxDir());
        ASSERT_EQ(names.size(), 2u) << "start " << start;
        const auto id = stdfs::path(names[0]).stem().string();
        EXPECT_EQ(fileText(again->outboxDir() / (id + ".data")), killedWriterBytes);
        const auto manifest = manifestAt(again->outboxDir() / (id + ".json"));
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->name, "draft.txt");
        EXPECT_EQ(manifest->parentId, "root");
        // The item id belonged to the process that died and matches no item of this run, so
        // recovery drops it.
        EXPECT_FALSE(manifest->itemID);
        EXPECT_FALSE(manifest->recovered) << "a never-uploaded file uploads as new";
        EXPECT_EQ(namesIn(again->stagingDir()), std::vector<std::string>{});
    }
}

// Leaves one pair for each state a crash can produce and recovers them all in one pass. Only two
// hold changes that were never snapshotted, and those two must reach the outbox; everything else
// is cleared away.
TEST_F(StreamingWrite, RecoveryKeepsChangedCopiesAndClearsEveryLeftover) {
    const auto now = Clock::nowMs();
    const std::string neverSent = StreamingDrive::newKey();
    const std::string changedSince = StreamingDrive::newKey();
    const std::string unchanged = StreamingDrive::newKey();
    const std::string noManifest = StreamingDrive::newKey();
    const std::string noData = StreamingDrive::newKey();
    const std::string unreadable = StreamingDrive::newKey();
    const std::string wrongId = StreamingDrive::newKey();
    leaveStaging(neverSent, "never sent", std::nullopt, "node-a");
    // The copy was written just now and its snapshot is dated a minute earlier, so it changed
    // afterwards and is kept. The next one is dated a minute later than its copy, so the snapshot
    // already holds everything and the copy goes.
    leaveStaging(changedSince, "changed", now - 60'000);
    leaveStaging(unchanged, "unchanged", now + 60'000);
    // Contents without a manifest name no file or folder to upload to, so they are dropped.
    std::ofstream(drive->stagingDir() / (noManifest + ".data")) << "partial download";
    leaveStaging(noData, "", std::nullopt);
    // The opposite half: a manifest whose contents are gone.
    stdfs::remove(drive->stagingDir() / (noData + ".data"));
    leaveStaging(unreadable, "orphan", std::nullopt);
    // Opening the stream empties the good manifest first, so only the torn text remains beside
    // intact contents.
    std::ofstream(drive->stagingDir() / (unreadable + ".json")) << "{ torn";
    leaveStaging(wrongId, "elsewhere", std::nullopt);
    std::ofstream(drive->stagingDir() / (wrongId + ".json"))
        << R"({"id":"../../outside","parentId":"root","name":"a","mtime":1})";
    // A snapshot cut short before its manifest: its copy is recovered instead.
    const std::string cut = StreamingDrive::newKey();
    std::ofstream(drive->outboxDir() / (cut + ".data")) << "changed";

    drive->outbox().recoverStaging();

    EXPECT_EQ(namesIn(drive->stagingDir()), std::vector<std::string>{});
    // The keys are random, so min and max put the two pairs in the order the sorted listing gives.
    // A recovered copy keeps its staging key as its outbox name. The half snapshot left in the
    // outbox is gone as well.
    EXPECT_EQ(namesIn(drive->outboxDir()), (std::vector<std::string>{std::min(neverSent, changedSince) + ".data",
                                                                      std::min(neverSent, changedSince) + ".json",
                                                                      std::max(neverSent, changedSince) + ".data",
                                                                      std::max(neverSent, changedSince) + ".json"}));
    const auto recovered = manifestAt(drive->outboxDir() / (neverSent + ".json"));
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(recovered->recovered) << "a copy of a remote file goes on as its file's newest snapshot, not as a copy";
    // With no earlier snapshot to follow, the recovered one starts a chain named after its own
    // key.
    EXPECT_EQ(recovered->chain, neverSent);
    EXPECT_FALSE(recovered->itemID);
    EXPECT_EQ(fileText(drive->outboxDir() / (changedSince + ".data")), "changed");
    EXPECT_FALSE(stdfs::exists(home.path().parent_path() / "outside.data"));
}

TEST_F(StreamingWrite, RecoveryKeepsACopyChangedRightAfterItsSnapshot) {
    // The kernel stamps a change with a coarse clock: one made right after the snapshot can carry
    // a time a few ms before the snapshot's own.
    const auto now = Clock::nowMs();
    const auto key = StreamingDrive::newKey();
    leaveStaging(key, "changed right after", now);
    // Three milliseconds before the snapshot. A plain test for "newer than the snapshot" would
    // take the copy as already sent and delete the only place the change exists.
    const auto stamped = now - 3;
    // UTIME_OMIT leaves the access time alone. The modification time is split into whole seconds
    // and nanoseconds: a remainder of 997 ms becomes 997'000'000 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamped / 1000), static_cast<long>(stamped % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (drive->stagingDir() / (key + ".data")).c_str(), times, 0), 0);

    drive->outbox().recoverStaging();

    // The outbox held no snapshot with these bytes, so when the times are too close to decide, the
    // copy is kept.
    EXPECT_EQ(fileText(drive->outboxDir() / (key + ".data")), "changed right after");
}

TEST_F(StreamingWrite, RecoveryComparesACopyWithItsOwnFilesSnapshotsOnly) {
    // Copies snapshotted just now (their times say nothing): a copy holding the bytes of one of its
    // own file's snapshots goes; one holding the bytes of another file's snapshot is recovered.
    const auto now = Clock::nowMs();
    const auto snapshotted = StreamingDrive::newKey();
    const auto other = StreamingDrive::newKey();
    const auto snapshot = StreamingDrive::newKey();
    const auto older = StreamingDrive::newKey();
    // Both copies hold the same bytes and differ only in their item, 77 and 78. Both snapshots
    // below belong to 77, and only one of them has matching bytes, so both the item and the
    // contents must be compared.
    leaveStaging(snapshotted, "same bytes", now, std::nullopt, 77);
    leaveStaging(other, "same bytes", now, std::nullopt, 78);
    leaveSnapshot(older, "older bytes", 77);
    leaveSnapshot(snapshot, "same bytes", 77);

    drive->outbox().recoverStaging();

    EXPECT_EQ(namesIn(drive->stagingDir()), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(drive->outboxDir() / (snapshotted + ".data"))) << "sent once, from its snapshot";
    // Matching bytes alone are no proof that a file was sent. Dropping this copy would lose the
    // contents of item 78, which has no snapshot of its own.
    EXPECT_EQ(fileText(drive->outboxDir() / (other + ".data")), "same bytes");
    EXPECT_EQ(fileText(drive->outboxDir() / (snapshot + ".data")), "same bytes");
    EXPECT_EQ(fileText(drive->outboxDir() / (older + ".data")), "older bytes");
}

// Recovery can run while files are in use. Taking a copy that belongs to an item in the tree would
// pull the contents from under its writer, so the pair stays in staging and nothing is queued.
TEST_F(StreamingWrite, RecoveryLeavesTheCopiesOfLiveItemsAlone) {
    const auto made = drive->createFile("open.txt", StreamingDrive::rootID);
    write(made.id, 0, "live");
    drive->outbox().recoverStaging();
    EXPECT_EQ(namesIn(drive->stagingDir()).size(), 2u);
    EXPECT_FALSE(drive->hasUploadsInFlight());
    EXPECT_EQ(readAll(made.id), "live");
}

TEST_F(StreamingWrite, CreateAndRemoveFilesAndDirectories) {
    const auto file = drive->createFile("a.txt", StreamingDrive::rootID);
    // Lookups ignore case, so a file made as a.txt is found as A.TXT.
    EXPECT_EQ(idOf("A.TXT"), file.id);
    const auto key = *drive->tree().item(file.id)->stagingKey();
    EXPECT_EQ(modeOf(drive->stagingDir() / (key + ".data")), 0600u);
    // The copy and its manifest exist from creation on, before any write, so recovery could find
    // even an empty new file.
    EXPECT_TRUE(stdfs::exists(drive->stagingDir() / (key + ".json")));

    const auto dir = drive->createDirectory("Projects", StreamingDrive::rootID);
    const auto node = drive->nodeId(dir.id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(service->node(*node)) << "a synced folder is made on the service at once";
    // This file exists only on this device so far. It must still count as a child, or removing the
    // folder would strand it.
    const auto inner = drive->createFile("plan.md", dir.id);

    struct Case {
        std::function<void()> operation;
        int expected;
        const char* why;
    };
    const Case cases[] = {
        {[&] { drive->createFile("A.txt", StreamingDrive::rootID); }, EEXIST, "a name taken in another case"},
        {[&] { drive->createDirectory("projects", StreamingDrive::rootID); }, EEXIST, "a remote folder in another case"},
        {[&] { drive->createFile(".Trash", StreamingDrive::rootID); }, EACCES, "a refused name"},
        {[&] { drive->createFile("x", file.id); }, ENOTDIR, "a file is no folder"},
        {[&] { drive->remove(dir.id, "Projects", StreamingDrive::rootID); }, ENOTEMPTY, "a folder with a new file"},
        {[&] { drive->remove(StreamingDrive::rootID, "", StreamingDrive::parentOfRootID); }, EBUSY, "the root"},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoOf(c.operation), c.expected) << c.why;

    // Removal of an open file works as on any POSIX system: the name goes at once, the contents
    // stay usable through the handle, and the last close clears them.
    drive->open(inner.id, true, true);
    drive->remove(inner.id, "plan.md", dir.id);
    EXPECT_EQ(errnoOf([&] { drive->lookup("plan.md", dir.id); }), ENOENT);
    EXPECT_EQ(write(inner.id, 0, "still open"), 10u) << "an open handle keeps working";
    drive->close(inner.id, false, false);
    EXPECT_FALSE(drive->tree().item(inner.id)->staging()) << "the copy goes once closed";
    EXPECT_FALSE(drive->hasUploadsInFlight()) << "a removed file is not snapshotted";

    // Works now because plan.md, the folder's only child, is gone; the same call gave ENOTEMPTY in
    // the table above.
    drive->remove(dir.id, "Projects", StreamingDrive::rootID);
    EXPECT_TRUE(service->node(*node)->deletedAt) << "a remote folder goes to the trash";
    EXPECT_EQ(errnoOf([&] { drive->createFile("late", dir.id); }), ENOTDIR) << "nothing is made in a removed folder";

    // Never opened, so its staging pair goes with the removal instead of waiting for a close.
    drive->remove(file.id, "a.txt", StreamingDrive::rootID);
    EXPECT_EQ(namesIn(drive->stagingDir()), std::vector<std::string>{});

    drive->readOnly = true;
    // The name is one the drive would refuse anyway, and the removal below uses an unknown id.
    // EROFS for both shows that the read-only check comes before names or ids are looked at.
    EXPECT_EQ(errnoOf([&] { drive->createFile("\x01/bad", StreamingDrive::rootID); }), EROFS) << "EROFS before anything else";
    EXPECT_EQ(errnoOf([&] { drive->remove(0xBAD, "", 7); }), EROFS);
}

TEST_F(StreamingWrite, RemovingARemoteFileTrashesItOnTheService) {
    const auto stored = storeRemote("old.txt", 10);
    const auto gone = storeRemote("gone.txt", 10);
    const auto folder = remoteFolder("root", "Archive");
    const auto trashedChild = remoteFile(folder.id, "inner");
    sync();
    const auto id = idOf("old.txt");
    drive->remove(id, "old.txt", StreamingDrive::rootID);
    EXPECT_TRUE(service->node(stored.nodeId)->deletedAt);
    EXPECT_EQ(errnoOf([&] { drive->lookup("old.txt", StreamingDrive::rootID); }), ENOENT);
    // The host may still ask about an id it holds after the name is gone, so the item keeps its
    // attributes.
    EXPECT_EQ(drive->attributes(id).size, 10) << "the unlinked item still answers";

    const auto archive = idOf("Archive");
    EXPECT_EQ(errnoOf([&] { drive->remove(archive, "Archive", StreamingDrive::rootID); }), ENOTEMPTY);
    // Trashing the only child is enough to empty the folder. Its node still exists on the service
    // with deletedAt set, and the next removal must not count it.
    drive->remove(idOf("inner", archive), "inner", archive);
    drive->remove(archive, "Archive", StreamingDrive::rootID);
    EXPECT_TRUE(service->node(folder.id)->deletedAt) << "children in the trash don't count";

    const auto goneId = idOf("gone.txt");
    // Answers each request about this node with 404, as if another device had already deleted the
    // file.
    service->addFault("", ".*" + gone.nodeId + ".*", testing::Fault::error(404, "not_found"));
    drive->remove(goneId, "gone.txt", StreamingDrive::rootID);
    // Taken only after the removal has returned, and held while the item's field is read.
    std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
    EXPECT_TRUE(drive->tree().item(goneId)->unlinked) << "a 404 counts as removed";
}

// The mirror knows no folder of this name, so the drive's own check passes and the refusal comes
// from the service. Its 409 must reach the caller as EEXIST, the same answer a name already known
// here would give.
TEST_F(StreamingWrite, ConflictingFolderCreationSyncsAndReportsEEXIST) {
    service->addFault("POST", ".*", testing::Fault::error(409, "conflict"));
    EXPECT_EQ(errnoOf([&] { drive->createDirectory("Taken", StreamingDrive::rootID); }), EEXIST);
}

}  // namespace
}  // namespace vt::streamingtest

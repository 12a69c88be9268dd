// The account's quota on the streaming drive, end to end against the loopback service: writes
// count the bytes still waiting to upload, and an upload the service refuses for room is kept,
// told once and tried again sparingly. Also a new file whose name another device took before its
// upload opened.

#include <limits>

#include "framework/streaming/DriveOutbox.h"
#include "platform/tasks/Clock.h"
#include "testing/ClockReset.h"
#include "tests/streaming/StreamingTestSupport.h"

namespace vt::streamingtest {
namespace {

namespace stdfs = std::filesystem;

class StreamingQuota : public StreamingTest {
protected:
    static Account account(std::int64_t quota, std::int64_t used) {
        Account a;
        a.quotaBytes = quota;
        a.usedBytes = used;
        return a;
    }

    // The service's quota, with its use as the service counts it.
    void setServiceQuota(std::int64_t quota) {
        auto a = service->account();
        a.quotaBytes = quota;
        service->setAccount(a);
    }

    std::size_t manifestsInOutbox() const {
        std::size_t n = 0;
        for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) n += entry.path().extension() == ".json" ? 1 : 0;
        return n;
    }

    std::size_t uploadStarts() const { return service->arrivals("POST", kUploadStart); }

    // Lets every lane and the worker end.
    void settle() { drive->outbox().waitForUploadTasks(std::numeric_limits<std::int64_t>::max()); }

    // A background pass's start of the worker, waited for.
    void workerPass() {
        drive->outbox().kickOutbox();
        settle();
    }

    testing::ClockReset clockReset_;
};

TEST_F(StreamingQuota, WritesCountTheBytesStillWaitingToUpload) {
    // 3,500 bytes free; nothing uploads, so everything written waits.
    drive->session().setAccount(account(10'000, 6'500));
    const std::string kilo(1000, 'k');
    const auto a = drive->createFile("a.bin", StreamingDrive::rootID);
    drive->open(a.id, true, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(errnoOf([&] { drive->write(a.id, i * 1000, bytesOf(kilo)); }), 0) << "write " << i;
    EXPECT_EQ(errnoOf([&] { drive->write(a.id, 3000, bytesOf(kilo)); }), EDQUOT) << "the write that crosses the free space";
    EXPECT_EQ(drive->attributes(a.id).size, 3000);
    EXPECT_EQ(errnoOf([&] { drive->write(a.id, 0, bytesOf(kilo)); }), 0) << "rewriting counted bytes adds nothing";
    drive->close(a.id, false, false);
    ASSERT_EQ(manifestsInOutbox(), 1u) << "its snapshot waits in the outbox";

    const auto b = drive->createFile("b.bin", StreamingDrive::rootID);
    drive->open(b.id, true, true);
    EXPECT_EQ(errnoOf([&] { drive->write(b.id, 0, bytesOf(std::string(500, 'b'))); }), 0);
    EXPECT_EQ(errnoOf([&] { drive->write(b.id, 500, bytesOf("b")); }), EDQUOT) << "another file's waiting bytes count too";
    EXPECT_EQ(errnoOf([&] { drive->setSize(b.id, 501); }), EDQUOT) << "and so does growing by a size change";

    // A removed file's bytes never go up: their room is free again.
    drive->remove(a.id, "a.bin", StreamingDrive::rootID);
    EXPECT_EQ(errnoOf([&] { drive->write(b.id, 500, bytesOf(std::string(3000, 'b'))); }), 0);
    drive->close(b.id, false, false);
}

TEST_F(StreamingQuota, AnUploadRefusedForRoomIsKeptToldOnceAndTriedAgainSparingly) {
    Clock::freeze(Clock::nowMs());
    // The drive's figures say there is room; the service, which another device filled, says not.
    drive->session().setAccount(account(1'000'000'000, 0));
    setServiceQuota(1000);
    const auto made = drive->createFile("big.bin", StreamingDrive::rootID);
    const std::string contents(5000, 'x');
    save(made.id, contents);
    uploadsOn();
    ASSERT_TRUE(service->waitForArrivals("POST", kUploadStart, 1));
    settle();

    EXPECT_EQ(mirror->meta("toast"), "\u201c" "big.bin" "\u201d couldn't upload: Your storage is full.");
    EXPECT_EQ(manifestsInOutbox(), 1u) << "the file is kept";
    EXPECT_EQ(toText(drive->read(made.id, 0, 10'000)), contents);

    // The background passes start the worker again and again; it does not ask while it backs off.
    mirror->setMeta("toast", std::nullopt);
    const auto starts = uploadStarts();
    for (int pass = 0; pass < 3; ++pass) workerPass();
    EXPECT_EQ(uploadStarts(), starts) << "no new attempt before the back-off ends";

    Clock::advance(10 * 60'000);
    workerPass();
    EXPECT_EQ(uploadStarts(), starts + 1) << "one attempt once it ended";
    EXPECT_EQ(mirror->meta("toast"), std::nullopt) << "the user was told once";
    workerPass();
    EXPECT_EQ(uploadStarts(), starts + 1) << "and a longer wait after that";
    EXPECT_EQ(manifestsInOutbox(), 1u);

    // Room made on the service: the next look at the account lets the file go up at once.
    setServiceQuota(1'000'000'000);
    drive->refreshAccount();
    workerPass();
    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{{"big.bin", contents}}));
    EXPECT_EQ(manifestsInOutbox(), 0u);
}

TEST_F(StreamingQuota, ANameTakenWhenTheUploadOpensGoesUpNumberedBesideTheOtherDevicesFile) {
    service->setNamesCheckedAtUploadStart(true);
    const auto made = drive->createFile("notes.txt", StreamingDrive::rootID);
    save(made.id, "mine");
    // Another device takes the name, and the next one, before this device's upload opens.
    const auto theirs = putRemote("root", "notes.txt", "theirs");
    putRemote("root", "notes 2.txt", "theirs too");
    uploadsOn();
    ASSERT_TRUE(drive->waitForUploads(20));

    EXPECT_EQ(remoteTexts(), (std::map<std::string, std::string>{
                                 {"notes.txt", "theirs"}, {"notes 2.txt", "theirs too"}, {"notes 3.txt", "mine"}}));
    const auto files = remoteFiles();
    EXPECT_EQ(drive->nodeId(made.id), files.at("notes 3.txt")) << "the file is bound to its numbered node";
    EXPECT_EQ(idOf("notes 3.txt"), made.id) << "and shows under that name";
    EXPECT_EQ(drive->nodeId(idOf("notes.txt")), theirs.id) << "the other device's file shows under its name";
    EXPECT_EQ(toText(drive->read(made.id, 0, 100)), "mine");
}

}  // namespace
}  // namespace vt::streamingtest

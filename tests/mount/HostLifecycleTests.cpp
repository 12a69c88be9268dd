// The volume host's own life: one host per data folder, and what an unmount leaves behind is said.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

class HostLifecycleTest : public MountTest {};

TEST_F(HostLifecycleTest, ASecondHostOnTheSameDataFolderRefusesWithAClearMessage) {
    MOUNT();
    testing::TempFolder otherPoint("vt-mount-point-2");
    MountProcess second;
    EXPECT_FALSE(second.start(VT_MOUNT_PROGRAM, home(), otherPoint.path()));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_NE(second.output().find("another vt-mount is still serving the data folder"), std::string::npos) << second.output();
    EXPECT_FALSE(isMountPoint(otherPoint.path()));
    // The first one serves on.
    ASSERT_EQ(sh("echo still > " + q(mnt() / "still.txt") + " && cat " + q(mnt() / "still.txt")).output, "still\n");
}

TEST_F(HostLifecycleTest, AnUnmountThatLeavesUploadsSaysHowManyWaitForTheNextMount) {
    MOUNT({"--drain", "0"});
    service_.addFault("", ".*", testing::Fault::error(503, "unavailable"), 0);
    ASSERT_EQ(sh("echo one > " + q(mnt() / "one.txt") + " && echo two > " + q(mnt() / "two.txt")).status, 0);
    host_->stop(SIGTERM);
    EXPECT_EQ(host_->exitCode(), 0);
    EXPECT_NE(host_->output().find("2 files are still waiting to upload; they go up the next time the drive is mounted"),
              std::string::npos)
        << host_->output();
    service_.clearFaults();
    MOUNT();
    host_->stop(SIGTERM);
    engine_->sync();
    EXPECT_TRUE(engine_->nodeAtPath("one.txt").has_value());
    EXPECT_TRUE(engine_->nodeAtPath("two.txt").has_value());
}

// Files removed while a program still wrote to them through a shared mapping (as a database does
// with its shared-memory file) never go up: with nothing in the outbox, nothing is said to wait.
TEST_F(HostLifecycleTest, AnUnmountAfterFilesRemovedWhileMappedSaysNothingWaits) {
    MOUNT();
    for (int i = 0; i < 3; ++i) {
        const auto path = mnt() / ("mapped-" + std::to_string(i) + ".shm");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        constexpr std::size_t size = 32768;
        ASSERT_EQ(::ftruncate(fd, size), 0);
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        ::close(fd);
        std::memset(map, 'a' + i, size);
        ASSERT_EQ(::msync(map, size, MS_SYNC), 0);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        std::memset(map, 'A' + i, 4096);
        ASSERT_EQ(::msync(map, size, MS_SYNC), 0);
        ASSERT_EQ(::munmap(map, size), 0);
    }
    ASSERT_EQ(sh("echo kept > " + q(mnt() / "kept.txt")).status, 0);
    host_->stop(SIGTERM);
    EXPECT_EQ(host_->exitCode(), 0);
    EXPECT_EQ(host_->output().find("waiting to upload"), std::string::npos) << host_->output();
    EXPECT_TRUE(std::filesystem::is_empty(home() / "fs" / "outbox"));
    engine_->sync();
    EXPECT_TRUE(engine_->nodeAtPath("kept.txt").has_value());
    EXPECT_FALSE(engine_->nodeAtPath("mapped-0.shm").has_value());
}

}  // namespace
}  // namespace vt::mounttest

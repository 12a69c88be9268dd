// The volume host's own life: one host per data folder, and what an unmount leaves behind is said.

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

}  // namespace
}  // namespace vt::mounttest

// Renames through a real mount: case-only renames, and renames over a file, whose result the
// next read shows at once.

#include <thread>

#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

class RenameMountTest : public MountTest {};

TEST_F(RenameMountTest, ACaseOnlyRenameRenames) {
    const auto uploaded = upload("root", "remote.txt", 10);
    (void)uploaded;
    engine_->createFolder("root", "Folder", std::nullopt, 1'700'000'000'000);
    MOUNT();
    ASSERT_EQ(sh("echo new > " + q(mnt() / "local.txt")).status, 0);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"remote.txt", "Remote.TXT"}, {"local.txt", "LOCAL.txt"}, {"Folder", "folder"}}) {
        SCOPED_TRACE(from);
        const auto result = sh("mv " + q(mnt() / from) + " " + q(mnt() / to) + " && ls " + q(mnt()));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(to + "\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(from + "\n"), std::string::npos) << result.output;
    }
    host_->stop(SIGTERM);
    ASSERT_EQ(host_->exitCode(), 0) << host_->output();
    engine_->sync();
    for (const char* name : {"Remote.TXT", "LOCAL.txt", "folder"}) {
        const auto node = engine_->nodeAtPath(name);
        ASSERT_TRUE(node.has_value()) << name;
        EXPECT_EQ(node->name, name);
    }
}

TEST_F(RenameMountTest, AFileRenamedOverAnotherShowsItsOwnBytesAtOnce) {
    upload("root", "target.txt", 4000);
    MOUNT();
    // The moved file: written here and uploaded, or still waiting for its upload.
    for (const bool uploadedFirst : {true, false}) {
        SCOPED_TRACE(uploadedFirst ? "an uploaded file" : "a file not yet uploaded");
        const std::string contents(uploadedFirst ? 3000 : 2000, uploadedFirst ? 'u' : 'w');
        ASSERT_EQ(sh("printf %s " + contents + " > " + q(mnt() / "moved.txt")).status, 0);
        if (uploadedFirst) {
            for (int i = 0; i < 200 && !engine_->nodeAtPath("moved.txt"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                engine_->sync();
            }
            ASSERT_TRUE(engine_->nodeAtPath("moved.txt").has_value());
        }
        ASSERT_EQ(sh("cat " + q(mnt() / "target.txt") + " > /dev/null").status, 0);
        const auto result = sh("mv " + q(mnt() / "moved.txt") + " " + q(mnt() / "target.txt") + " && cat " + q(mnt() / "target.txt"));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, contents);
    }
}

}  // namespace
}  // namespace vt::mounttest

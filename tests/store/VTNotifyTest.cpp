/*
 * Checks that change signals cross process boundaries in both directions and that the stores post
 * them once they have written. A separate helper program plays the other process: it is started
 * with a command and a signal name, and its exit status reports the outcome. Handlers run
 * asynchronously, so they record into a shared Seen, and the tests poll it until the expected
 * count arrives or the wait gives up.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"
#include "platform/tasks/SerialQueue.h"
#include "testing/Eventually.h"
#include "tests/store/StoreTestSupport.h"

// POSIX leaves this declaration to the program; passing it on gives the helper this process's
// environment.
extern char** environ;

namespace vt {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using testing::eventually;

// Returns -1 both when the helper is not built and when it cannot be started. The pointers in argv
// are taken only after the program path is inserted, because the insertion moves the strings. On
// success the caller must reap the pid through exitCode.
pid_t spawnHelper(std::vector<std::string> args) {
    const auto helper = testsupport::helperProgram("store_notify_peer");
    if (!stdfs::exists(helper)) return -1;
    args.insert(args.begin(), helper.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Blocks until the child ends; a child killed by a signal gives -1, which no normal exit status
// can equal.
int exitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Member order matters: home reads dir when it is built, and is destroyed before the folder is
// removed.
class VTNotifyTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"VT_HOME", dir.path().string()};
};

TEST(VTNotifyNames, AreTheProductSignals) {
    EXPECT_EQ(VTNotify::tree, "app.vantrel.tree");
    EXPECT_EQ(VTNotify::toast, "app.vantrel.toast");
    EXPECT_EQ(VTNotify::transfers, "app.vantrel.transfers");
    EXPECT_EQ(VTNotify::session, "app.vantrel.session");
    EXPECT_EQ(VTNotify::settings, "app.vantrel.settings");
}

// What handlers record; shared with them, since registrations outlive the test that made them.
struct Seen {
    // Guards order only; the atomics are read without it.
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    std::atomic<int> sessions{0};
    std::atomic<int> settings{0};
    std::atomic<bool> sawFile{false};
};

TEST_F(VTNotifyTest, SignalPostedByAnotherProcessReachesObserversOnTheMainQueue) {
    auto seen = std::make_shared<Seen>();
    for (int i = 0; i < 2; ++i) {
        VTNotify::observe("app.vantrel.test.cross", [seen, i] {
            if (!SerialQueue::main().isCurrent()) seen->offMain = true;
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->order.push_back(i);
        });
    }
    const pid_t pid = spawnHelper({"post", "app.vantrel.test.cross"});
    ASSERT_GT(pid, 0) << "build the store_notify_peer helper first";
    EXPECT_EQ(exitCode(pid), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->order.size() >= 2;
    }));
    // Lets queued handlers finish before the exact comparison, so a duplicate delivery can show
    // up. The lock comes afterwards, since a handler needs the same mutex to finish.
    SerialQueue::main().waitUntilIdle();
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->order, (std::vector<int>{0, 1}));
    EXPECT_FALSE(seen->offMain);
}

TEST_F(VTNotifyTest, AnotherProcessObservesWhatThisOnePosts) {
    // The wait for this file keeps the post from running ahead of the helper's registration.
    const stdfs::path ready = dir / "ready";
    const pid_t pid = spawnHelper({"observe", std::string(VTNotify::settings), ready.string()});
    ASSERT_GT(pid, 0) << "build the store_notify_peer helper first";
    ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
    // Saving the settings posts their signal, even when the write itself is refused.
    SettingsStore::save(DriveSettings());
    EXPECT_EQ(exitCode(pid), 0);
}

TEST_F(VTNotifyTest, StoresPostTheirSignalsAfterWriting) {
    auto seen = std::make_shared<Seen>();
    // Handlers read the data folder of their own test, named at registration.
    const stdfs::path sessionFile = VTPaths::sessionFile();
    VTNotify::observe(VTNotify::session, [seen, sessionFile] {
        // Set before the counter goes up, so a test that sees sessions reach 1 also sees this
        // flag.
        if (stdfs::exists(sessionFile)) seen->sawFile = true;
        ++seen->sessions;
    });
    VTNotify::observe(VTNotify::settings, [seen] { ++seen->settings; });

    StoredSession s;
    s.token = "t";
    SessionStore::save(s);
    ASSERT_TRUE(eventually([&] { return seen->sessions.load() >= 1; }));
    EXPECT_TRUE(seen->sawFile) << "the signal follows the write";

    SettingsStore::update([](DriveSettings& d) { d.openAtLogin = false; });
    ASSERT_TRUE(eventually([&] { return seen->settings.load() >= 1; }));

    // Compares with a count taken just before clear(), so signals already counted for the save
    // cannot satisfy the wait.
    const int before = seen->sessions.load();
    SessionStore::clear();
    ASSERT_TRUE(eventually([&] { return seen->sessions.load() > before; }));
    SerialQueue::main().waitUntilIdle();
}

}  // namespace
}  // namespace vt

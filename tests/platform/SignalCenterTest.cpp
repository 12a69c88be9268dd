#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/SignalCenter.h"
#include "platform/tasks/SerialQueue.h"
#include "testing/Eventually.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

class SignalCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "vt-signals-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Handlers already queued run before the queue and the folder go.
        queue.waitUntilIdle();
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    stdfs::path dir;
    SerialQueue queue{"vt.test.signals"};
};

// A record of which handler ran, appended only from the queue's jobs.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string s) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    std::size_t size() { return get().size(); }
};

TEST_F(SignalCenterTest, HandlersRunInOrderOnTheQueueOncePerPost) {
    // Handlers hold their state: a late delivery never reaches a finished test's stack.
    auto calls = std::make_shared<Calls>();
    auto offQueue = std::make_shared<std::atomic<bool>>(false);
    SignalCenter center(dir, queue);
    center.observe("app.test.a", [calls, offQueue, q = &queue] {
        if (!q->isCurrent()) *offQueue = true;
        calls->add("first");
    });
    center.observe("app.test.a", [calls] { calls->add("second"); });
    center.observe("app.test.b", [calls] { calls->add("b"); });

    // Signals are delivered in the order they were posted: once a later post has arrived, a
    // second delivery of an earlier one would have come before it.
    center.post("app.test.a");
    ASSERT_TRUE(eventually([&] { return calls->size() >= 2; }));
    SignalCenter::post(dir, "app.test.b");
    ASSERT_TRUE(eventually([&] { return calls->size() >= 3; }));
    queue.waitUntilIdle();
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"first", "second", "b"}));
    EXPECT_FALSE(*offQueue);

    // Posting a name nobody observes does nothing, and neither does an invalid name.
    center.post("app.test.nobody");
    for (const char* bad : {"", ".", "..", "a/b", ".hidden"}) center.post(bad);
    EXPECT_FALSE(stdfs::exists(dir / "a"));
    center.post("app.test.b");
    ASSERT_TRUE(eventually([&] { return calls->size() >= 4; }));
    queue.waitUntilIdle();
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"first", "second", "b", "b"}));
}

TEST_F(SignalCenterTest, HandlerMayRegisterHandlersWithoutDeadlock) {
    auto calls = std::make_shared<Calls>();
    auto registered = std::make_shared<std::atomic<bool>>(false);
    SignalCenter center(dir, queue);
    center.observe("app.test.grow", [calls, registered, c = &center] {
        calls->add("outer");
        if (!registered->exchange(true)) c->observe("app.test.grow", [calls] { calls->add("inner"); });
    });
    center.post("app.test.grow");
    ASSERT_TRUE(eventually([&] { return calls->size() >= 1; }));
    queue.waitUntilIdle();
    // The handler added during the first delivery did not run for it.
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"outer"}));
    center.post("app.test.grow");
    ASSERT_TRUE(eventually([&] { return calls->size() >= 3; }));
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"outer", "outer", "inner"}));
}

TEST_F(SignalCenterTest, SignalsFolderIsPrivateAndSurvivesRemoval) {
    auto count = std::make_shared<std::atomic<int>>(0);
    SignalCenter center(dir, queue);
    center.observe("app.test.c", [count] { ++*count; });
    struct stat st {};
    ASSERT_EQ(::stat(SignalCenter::signalsFolder(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    stdfs::remove_all(SignalCenter::signalsFolder(dir));
    // The watcher looks for the folder again; posts made once it is back are delivered.
    ASSERT_TRUE(eventually([&] {
        center.post("app.test.c");
        std::this_thread::sleep_for(20ms);
        return count->load() > 0;
    }));
}

}  // namespace
}  // namespace vt

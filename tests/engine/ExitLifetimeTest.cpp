#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/crypto/VTCrypto.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/RetryRule.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fileprovider/Manager.h"
#include "platform/fileprovider/Pasteboard.h"
#include "platform/log/Log.h"
#include "platform/secrets/CredentialStore.h"
#include "platform/tasks/Task.h"
#include "platform/unicode/Unicode.h"
#include "testing/ChildProcess.h"

// A process that exits while detached work is still running: the exit destroys function-local
// and namespace-scope objects while workers may still reach them. Each case runs in a process of
// its own that touches a process-wide object, starts a detached worker, and exits; the worker
// uses the object again only once the exit has destroyed this file's own static objects, which
// go after the library's (this file is linked first, so its statics are made first and
// destroyed last). A use after free there shows under the address sanitizer.

namespace vt {
namespace {

constexpr const char* exitCaseVariable = "VT_EXIT_LIFETIME_CASE";

struct ExitCase {
    const char* name;
    std::function<void()> prime;  // makes the process-wide object, before the exit
    std::function<void()> late;   // uses it again, from a detached worker during the exit
};

const std::vector<ExitCase>& exitCases() {
    static const auto* cases = new std::vector<ExitCase>{
        {"logger sink",
         [] { Logger::setSink([padding = std::string(200, 'x')](const LogRecord&) {}); },
         [] { Logger("app.vantrel", "exit").log("late line"); }},
        {"retry wait",
         [] { RetryRule::setWait([](std::chrono::nanoseconds) {}); },
         [] { RetryRule::wait(std::chrono::milliseconds(1)); }},
        {"direct transport",
         [] { (void)DirectTransport::shared(); },
         [] { (void)DirectTransport::shared()->stats(); }},
        {"credential store",
         [] { (void)CredentialStore::system(); },
         [] { (void)CredentialStore::system(); }},
        {"local-only names",
         [] { (void)StreamingDrive::isLocalOnly(".Spotlight-V100"); },
         [] {
             if (!StreamingDrive::isLocalOnly(".Spotlight-V100")) std::puts("local-only names lost");
         }},
        {"recovery symbols",
         [] { (void)VTCrypto::crockford(); },
         [] {
             if (VTCrypto::crockford().front() != "0") std::puts("recovery symbols lost");
         }},
        {"manager factory",
         [] {
             fp::Manager::setFactory([padding = std::string(200, 'x')](const fp::Domain&) {
                 return std::shared_ptr<fp::Manager>();
             });
         },
         [] { (void)fp::Manager::forDomain(fp::Domain{"main", "Vantrel"}); }},
        {"pasteboard",
         [] { fp::Pasteboard::general().setString(std::string(200, 'p'), "public.utf8-plain-text"); },
         [] { (void)fp::Pasteboard::general().string("public.utf8-plain-text"); }},
        {"case folding",
         [] { (void)unicode::comparisonForm("\u00C9T\u00C9"); },
         [] {
             if (unicode::comparisonForm("\u00C9T\u00C9") != "\u00E9t\u00E9") std::puts("case folding lost");
         }},
    };
    return *cases;
}

// Shared between the exiting thread and the worker; never destroyed, as the worker outlives
// every static object.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> done{false};
};
Gate& gate() {
    static Gate* g = new Gate();
    return *g;
}

// Destroyed after the library's static objects: lets the worker in and waits for it.
struct LateUse {
    ~LateUse() {
        if (!armed) return;
        gate().open = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gate().done && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (!gate().done) std::puts("the late use never finished");
        std::fflush(stdout);
    }
    bool armed = false;
};
LateUse lateUse;

void runExitCase(const ExitCase& c) {
    c.prime();
    // A detached task of the pool: nothing joins it, as with a worker still busy at exit.
    (void)spawnDetached(TaskPriority::utility, [late = c.late] {
        while (!gate().open) std::this_thread::yield();
        late();
        gate().done = true;
    });
    lateUse.armed = true;
    std::puts("child-exiting");
    std::fflush(stdout);
    std::exit(0);
}

TEST(ExitLifetime, DetachedWorkersStillFindProcessWideObjectsWhileTheProcessExits) {
    if (const char* name = std::getenv(exitCaseVariable)) {
        for (const auto& c : exitCases()) {
            if (c.name == std::string(name)) runExitCase(c);
        }
        FAIL() << "no exit case named " << name;
    }
    // The children run side by side: each is a whole test program starting and exiting.
    std::vector<testing::ChildResult> results(exitCases().size());
    {
        std::vector<std::thread> children;
        for (std::size_t i = 0; i < exitCases().size(); ++i) {
            std::vector<std::string> env = {std::string(exitCaseVariable) + "=" + exitCases()[i].name, "PATH=/usr/bin:/bin"};
            for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "HOME"}) {
                if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
            }
            children.emplace_back([&results, i, env = std::move(env)] {
                results[i] = testing::runSelf(
                    env, {"--gtest_filter=ExitLifetime.DetachedWorkersStillFindProcessWideObjectsWhileTheProcessExits"});
            });
        }
        for (auto& child : children) child.join();
    }
    for (std::size_t i = 0; i < exitCases().size(); ++i) {
        SCOPED_TRACE(exitCases()[i].name);
        const testing::ChildResult& child = results[i];
        EXPECT_EQ(child.status, 0) << child.output;
        EXPECT_NE(child.output.find("child-exiting"), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find("lost"), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find("never finished"), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find("Sanitizer"), std::string::npos) << child.output;
    }
}

}  // namespace
}  // namespace vt

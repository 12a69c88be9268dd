// What steers an upload at part boundaries: pausing through the settings file, the upload rate,
// cancellation, and a file that changes under the upload.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <fstream>
#include <thread>

#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"
#include "testing/BoundedCall.h"
#include "testing/ClockReset.h"
#include "testing/Eventually.h"
#include "testing/SettledSleepers.h"
#include "tests/upload/UploadFixture.h"

namespace vt::uploadtest {
namespace {

using testing::eventually;

constexpr const char* partsPattern = "/v1/uploads/[^/]+/parts/[0-9]+";

using testing::ClockReset;

std::size_t partsReceived(const testing::TestService& service) {
    std::size_t count = 0;
    for (const auto& put : service.requests("PUT", "/v1/uploads/")) count += put.status == 200 ? 1 : 0;
    return count;
}

TEST(UploadControl, PausesAtPartBoundariesUntilTheSettingsSayGo) {
    struct PauseCase {
        const char* label;
        std::function<void(DriveSettings&)> pause;
    };
    const std::vector<PauseCase> cases = {
        {"pausedUntilLater", [](DriveSettings& s) { s.pausedUntil = Clock::nowMs() + 3600000; }},
        {"automaticPause", [](DriveSettings& s) { s.autoPauseReason = "On battery"; }},
        {"automaticPauseWhateverTheTime", [](DriveSettings& s) {
             s.autoPauseReason = "Low data mode";
             s.pausedUntil = Clock::nowMs() - 3600000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.engine->setOptions({.uploadLanes = 1, .uploadPauseCheck = std::chrono::milliseconds(20)});
        env.service.setPiecesPerPart(1);
        env.service.setDirectUploads(false);
        const std::string bytes = patternBytes(3 * MiB, 3);
        const auto path = env.file("p.bin", bytes);
        // The pause is checked against a clock the test moves: every check it passes is one the
        // paused upload really made.
        ClockReset resetAfter;
        Clock::freeze(Clock::nowMs());
        writeSettings(c.pause);

        auto upload = spawnTask([&] {
            return env.engine->upload(path, "root", "p.bin", {.transferId = "t"});
        });
        ASSERT_TRUE(eventually([&] {
            const auto row = env.transfer("t");
            return row && row->state == TransferRecord::State::paused;
        }));
        // The first part went before any settings were read; no further part starts while paused,
        // however many times the upload looks at its settings again.
        for (int check = 0; check < 3; ++check) {
            ASSERT_TRUE(testing::sleepersSettled(1)) << "the paused upload stopped waiting";
            Clock::advance(env.engine->options().uploadPauseCheck.count());
        }
        ASSERT_TRUE(testing::sleepersSettled(1)) << "the paused upload stopped waiting";
        EXPECT_EQ(env.service.arrivals("PUT", partsPattern), 1u);
        EXPECT_EQ(partsReceived(env.service), 1u);
        EXPECT_EQ(env.transfer("t")->done, MiB);
        EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::paused);

        writeSettings();
        Clock::advance(env.engine->options().uploadPauseCheck.count());
        const auto node = upload.value();
        EXPECT_EQ(env.downloadPlaintext(node), bytes);
        EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::done);
    }
}

TEST(UploadControl, CancellingBetweenPartsDiscardsTheSession) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    const auto path = env.file("c.bin", patternBytes(20 * MiB, 4));
    std::atomic<int> polls{0};
    try {
        env.engine->upload(path, "root", "c.bin", {.transferId = "t", .isCancelled = [&] { return ++polls >= 2; }});
        ADD_FAILURE() << "the upload was not cancelled";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
    }
    const auto row = env.transfer("t");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_EQ(row->error, std::optional<std::string>("Cancelled"));
    EXPECT_TRUE(env.mirror->pendingUploads("").empty());
    EXPECT_EQ(env.service.requests("DELETE", "/v1/uploads/").size(), 1u);
    EXPECT_TRUE(env.service.uploadIds().empty());
}

TEST(UploadControl, APartRefusedBecauseTheSessionExpiredDropsItsRecord) {
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "parts straight into storage" : "parts through the service");
        UploadEnvironment env;
        env.service.setPiecesPerPart(1);
        env.service.setDirectUploads(direct);
        env.service.expireSessionsAtTheirFirstPart(1);
        const auto path = env.file("e.bin", patternBytes(3 * MiB, 5));
        try {
            env.engine->upload(path, "root", "e.bin");
            ADD_FAILURE() << "uploaded into an expired session";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), 410);
        }
        EXPECT_TRUE(env.mirror->pendingUploads("").empty()) << "an expired session is never resumed";

        env.service.clearJournal();
        const auto node = env.engine->upload(path, "root", "e.bin");
        EXPECT_EQ(env.downloadPlaintext(node), patternBytes(3 * MiB, 5));
        EXPECT_TRUE(env.service.requests("GET", "/v1/uploads/").empty()) << "the next upload opens a new session at once";
    }
}

TEST(UploadControl, TaskCancellationEndsTheUploadAndKeepsItResumable) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.setDirectUploads(false);
    env.service.addFault("PUT", "/v1/uploads/[^/]+/parts/[0-9]+", testing::Fault::delayed(std::chrono::milliseconds(100)), 0);
    const auto path = env.file("c.bin", patternBytes(30 * MiB, 4));
    auto upload = spawnTask([&] { return env.engine->upload(path, "root", "c.bin"); });
    ASSERT_TRUE(eventually([&] { return partsReceived(env.service) >= 1; }));
    upload.cancel();
    EXPECT_THROW(upload.value(), CancellationError);
    EXPECT_EQ(env.mirror->pendingUploads("").size(), 1u);
    EXPECT_EQ(env.service.uploadIds().size(), 1u);
}

TEST(UploadControl, FileThatShrinksFailsWithTheIntegrityText) {
    UploadEnvironment env;
    env.engine->setOptions({.uploadLanes = 1});
    env.service.setPiecesPerPart(1);
    const auto path = env.file("s.bin", patternBytes(3 * MiB, 8));
    bool shrunk = false;
    try {
        env.engine->upload(path, "root", "s.bin", {.progress = [&](const Engine::UploadProgress& p) {
            if (p.sent > 0 && !shrunk) {
                std::filesystem::resize_file(path, MiB + MiB / 2);
                shrunk = true;
            }
        }});
        ADD_FAILURE() << "the upload went through";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(error.what(), "The file changed while it was uploading. Vantrel will try again.");
    }
    // The session stays for a later upload of the file as it then is.
    EXPECT_EQ(env.mirror->pendingUploads("").size(), 1u);
}

// A file that cannot be read fails the upload with the file error, whether it is unreadable
// from the start or becomes so between parts. Tests run as root, so a folder stands in for an
// unreadable file.
TEST(UploadControl, FileThatCannotBeReadFailsWithTheFileError) {
    struct ReadCase {
        const char* label;
        bool fromTheStart;
    };
    for (const auto& c : {ReadCase{"folderFromTheStart", true}, ReadCase{"replacedByAFolderBetweenParts", false}}) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.engine->setOptions({.uploadLanes = 1});
        env.service.setPiecesPerPart(1);
        env.service.setDirectUploads(false);
        const auto path = env.file("r.bin", patternBytes(3 * MiB, 9));
        const auto replace = [&] {
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
            std::ofstream(path / "inside") << std::string(5 * MiB, 'x');
        };
        if (c.fromTheStart) replace();
        bool replaced = c.fromTheStart;
        try {
            env.engine->upload(path, "root", "r.bin", {.transferId = std::string("t"), .progress =
                               [&](const Engine::UploadProgress& p) {
                                   if (p.sent > 0 && !replaced) {
                                       replace();
                                       replaced = true;
                                   }
                               }});
            ADD_FAILURE() << "the upload went through";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Vantrel can't read the file \"" + path.filename().string() + "\": Is a directory.");
        }
        ASSERT_TRUE(env.transfer("t"));
        EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::failed);
        for (const auto& post : env.service.requests("POST", "/v1/uploads/")) {
            EXPECT_NE(post.segments.back(), "complete") << "an upload that could not read its file was completed";
        }
    }
}

// A file of the caller's own folders (followLinks off) is read only as the regular file it is:
// a link is refused rather than followed, from the start or put in the file's place between
// parts, and a FIFO put there is never waited on. What the link names is never sent.
TEST(UploadControl, WithoutFollowingLinksOnlyTheRegularFileIsRead) {
    struct Case {
        const char* label;
        bool fromTheStart;
        bool fifo;
    };
    const std::vector<Case> cases = {{"a link from the start", true, false},
                                     {"a link put in its place between parts", false, false},
                                     {"a FIFO put in its place between parts", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.engine->setOptions({.uploadLanes = 1});
        env.service.setPiecesPerPart(1);
        env.service.setDirectUploads(false);
        const auto elsewhere = env.file("elsewhere.bin", patternBytes(3 * MiB, 4));
        const auto path = env.file("r.bin", patternBytes(3 * MiB, 9));
        const auto replace = [&] {
            std::filesystem::remove(path);
            if (c.fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                std::filesystem::create_symlink(elsewhere, path);
            }
        };
        if (c.fromTheStart) replace();
        bool replaced = c.fromTheStart;
        std::string failure;
        const auto upload = [&] {
            try {
                env.engine->upload(path, "root", "r.bin",
                                   {.transferId = std::string("t"),
                                    .progress =
                                        [&](const Engine::UploadProgress& p) {
                                            if (p.sent > 0 && !replaced) {
                                                replace();
                                                replaced = true;
                                            }
                                        },
                                    .followLinks = false});
                ADD_FAILURE() << "the upload went through";
            } catch (const Error& error) {
                failure = error.what();
            }
        };
        EXPECT_TRUE(testing::endsWithoutWaiting(upload, {path})) << "the upload waited on a FIFO";
        EXPECT_TRUE(failure.starts_with("Vantrel can't read the file \"" + path.filename().string() + "\": ")) << failure;
        for (const auto& post : env.service.requests("POST", "/v1/uploads/")) {
            EXPECT_NE(post.segments.back(), "complete") << "an upload that could not read its file was completed";
        }
        if (c.fromTheStart) {
            EXPECT_TRUE(env.service.requests("PUT", "/v1/uploads/").empty()) << "a part was sent";
        }
    }
}

// The limiter holds parts back to the gentle rate: at 2,000,000 bytes a second, five parts of
// one encrypted piece each (about 5.2 MB, with at most one second's worth in the bucket) cannot
// leave in much under 1.6 s. Fast uploads are not held back at all.
TEST(UploadControl, GentleRateHoldsPartsBack) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    writeSettings([](DriveSettings& s) {
        s.uploadSpeed = DriveSettings::UploadSpeed::gentle;
        s.gentleMbps = 16;
    });
    auto engine = env.makeEngine();
    EXPECT_EQ(engine->limiter().bytesPerSecond(), std::optional<double>(2000000.0));
    const auto path = env.file("r.bin", patternBytes(5 * MiB, 2));
    const auto started = std::chrono::steady_clock::now();
    engine->upload(path, "root", "r.bin");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
    EXPECT_LT(engine->limiter().available(), 2000000.0);

    // Switched to fast while the engine lives: the next part boundary lifts the cap.
    writeSettings();
    engine->upload(env.file("r2.bin", patternBytes(2 * MiB, 3)), "root", "r2.bin");
    EXPECT_EQ(engine->limiter().bytesPerSecond(), std::nullopt);
}

}  // namespace
}  // namespace vt::uploadtest

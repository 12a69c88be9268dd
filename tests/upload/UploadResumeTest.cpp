// Resuming uploads: a process killed in the middle of an upload, the sweep of stale sessions of
// the same target, and what a resumed session's status may hold.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "tests/upload/UploadFixture.h"

extern char** environ;

namespace vt::uploadtest {
namespace {

std::set<std::int64_t> heldParts(const testing::TestService& service, const std::string& uploadId) {
    std::set<std::int64_t> out;
    if (const auto state = service.upload(uploadId)) {
        for (const auto& [n, part] : state->parts) out.insert(n);
    }
    return out;
}

std::set<std::int64_t> sentPartNumbers(const testing::TestService& service) {
    std::set<std::int64_t> out;
    for (const auto& put : service.requests("PUT", "/v1/uploads/")) {
        if (put.segments.size() == 5 && put.status == 200) out.insert(std::stoll(put.segments[4]));
    }
    return out;
}

// The uploads opened (POST "v1/uploads"), not their completions or reports.
std::size_t sessionsOpened(const testing::TestService& service) {
    std::size_t count = 0;
    for (const auto& post : service.requests("POST", "/v1/uploads")) count += post.segments.size() == 2 ? 1 : 0;
    return count;
}

// Uploads the file with its third part refused for good, so the upload stops with a pending
// session holding other parts; gives the pending row.
std::vector<DriveMirror::PendingUpload> stopAtTheThirdPart(UploadEnvironment& env, const std::filesystem::path& path) {
    env.service.addFault("PUT", "/v1/uploads/[^/]+/parts/3", testing::Fault::error(400, "bad_request", "No."), 0);
    EXPECT_THROW(env.engine->upload(path, "root", "f.bin"), APIError);
    // The upload gives up at its first failure without waiting for the parts still on their way:
    // the service may still be taking one, which would then count as sent by the next attempt.
    for (int i = 0; i < 1000 && env.service.journal().size() < env.service.arrivals(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    env.service.clearFaults();
    return env.mirror->pendingUploads("");
}

TEST(UploadResume, KilledProcessResumesAndSendsOnlyTheMissingParts) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.setDirectUploads(false);
    const std::string bytes = patternBytes(12 * MiB + 5, 99);
    const auto path = env.file("big.bin", bytes);
    // Parts arrive slowly, so the child is surely killed halfway.
    env.service.addFault("PUT", "/v1/uploads/[^/]+/parts/[0-9]+", testing::Fault::delayed(std::chrono::milliseconds(150)), 0);

    const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "upload_child";
    ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
    std::vector<std::string> args = {helper.string(), env.session.serverURL, env.session.token, env.session.accountId,
                                     env.masterKey, path.string(), "big.bin"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    std::string uploadId;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ids = env.service.uploadIds();
        if (!ids.empty()) {
            uploadId = ids.front();
            if (heldParts(env.service, uploadId).size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    ASSERT_FALSE(uploadId.empty());
    env.service.clearFaults();

    // Parts the child had sent when it died may still be on their way into the service: wait
    // until the service has finished every request that reached it (the journal holds each
    // one once finished, answered or dropped).
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (env.service.arrivals() != env.service.journal().size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), settleBy) << "requests never finished";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto held = heldParts(env.service, uploadId);
    ASSERT_GE(held.size(), 3u);
    ASSERT_LT(held.size(), 13u);
    ASSERT_TRUE(env.mirror->pendingUpload(env.mirror->pendingUploads("").at(0).localKey));

    env.service.clearJournal();
    auto engine = env.makeEngine();
    std::vector<Engine::UploadProgress> progress;
    const auto node = engine->upload(path, "root", "big.bin",
                                     {.progress = [&](const Engine::UploadProgress& p) { progress.push_back(p); }});

    EXPECT_EQ(sessionsOpened(env.service), 0u);
    EXPECT_EQ(env.service.requests("GET", "/v1/uploads/" + uploadId).size(), 1u);
    std::set<std::int64_t> expected;
    for (std::int64_t n = 1; n <= 13; ++n) {
        if (held.count(n) == 0) expected.insert(n);
    }
    EXPECT_EQ(sentPartNumbers(env.service), expected);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().sent, static_cast<std::int64_t>(held.size() - (held.count(13) ? 1 : 0)) * MiB +
                                         (held.count(13) ? 5 : 0));
    EXPECT_EQ(env.downloadPlaintext(node), bytes);
    EXPECT_TRUE(env.mirror->pendingUploads("").empty());
}

// Pending rows of the same target with another size or time are swept (and their sessions
// aborted) before a new session opens; rows of other targets stay, even when their key begins
// with this upload's key prefix because a name holds "|".
TEST(UploadResume, SweepsOnlyStaleRowsOfExactlyTheSameTarget) {
    struct Row {
        const char* label;
        std::string localKey;
        std::optional<std::string> nodeId;
        std::string name;
        bool swept;
    };
    UploadEnvironment env;
    const std::string other = env.engine->upload(env.file("o", "o"), "root", "other").id;
    const std::vector<Row> rows = {
        {"otherSize", "new|root|a|999|1000", std::nullopt, "a", true},
        {"otherTimeOtherCase", "new|root|a|5|2000", std::nullopt, "A", true},
        {"nameWithBars", "new|root|a|7|8|5|1000", std::nullopt, "a|7|8", false},
        {"nameWithBarsAndDigits", "new|root|a|7|1000", std::nullopt, "a|7", false},
        {"otherName", "new|root|b|5|1000", std::nullopt, "b", false},
        {"replacement", other + "|root|a|999|1000", other, "a", false},
    };
    std::map<std::string, std::string> sessionOf;
    for (const auto& row : rows) {
        const auto session = env.engine->api().startUpload(row.nodeId, "root", "sealed", "tag-" + std::string(row.label),
                                                           999, "key", 1000, false);
        sessionOf[row.label] = session.uploadId;
        DriveMirror::PendingUpload pending;
        pending.localKey = row.localKey;
        pending.uploadId = session.uploadId;
        pending.contentId = session.contentId;
        pending.wrappedKey = "not a key";
        pending.nodeId = row.nodeId;
        pending.parentId = "root";
        pending.name = row.name;
        pending.size = 999;
        pending.createdAt = 1;
        env.mirror->savePendingUpload(pending);
    }
    env.service.clearJournal();

    const auto path = env.file("a", "12345");
    env.engine->upload(path, "root", "a", {.mtime = 1000});

    std::set<std::string> aborted;
    for (const auto& del : env.service.requests("DELETE", "/v1/uploads/")) aborted.insert(del.segments.back());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(env.mirror->pendingUpload(row.localKey).has_value(), !row.swept);
        EXPECT_EQ(aborted.count(sessionOf[row.label]), row.swept ? 1u : 0u);
    }
}

// A recorded session that cannot be resumed is left alone and a new one replaces its row.
TEST(UploadResume, UnusableRecordOpensANewSession) {
    struct RecordCase {
        const char* label;
        std::function<std::string(UploadEnvironment&)> wrappedKey;
        bool sessionKnown;
    };
    const std::vector<RecordCase> cases = {
        {"keyNotBase64", [](UploadEnvironment&) { return std::string("not base64!"); }, true},
        {"keyOfAnotherAccount",
         [](UploadEnvironment&) {
             const auto other = VTCrypto::subkeys(crypto::SymmetricKey::random256());
             return base64URL(VTCrypto::wrapFileKey(crypto::SymmetricKey::random256(), other));
         },
         true},
        {"sessionGone",
         [](UploadEnvironment& env) {
             return base64URL(VTCrypto::wrapFileKey(crypto::SymmetricKey::random256(), env.engine->keys().subkeys()));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        const std::string bytes = patternBytes(MiB + 3, 12);
        const auto path = env.file("f.bin", bytes);
        const auto old = env.engine->api().startUpload(std::nullopt, "root", "sealed", "tag", MiB + 3, "key", 5000, false);
        if (!c.sessionKnown) env.engine->api().abortUpload(old.uploadId);
        DriveMirror::PendingUpload pending;
        pending.localKey = "new|root|f.bin|" + std::to_string(MiB + 3) + "|5000";
        pending.uploadId = old.uploadId;
        pending.contentId = old.contentId;
        pending.wrappedKey = c.wrappedKey(env);
        pending.parentId = "root";
        pending.name = "f.bin";
        pending.size = MiB + 3;
        env.mirror->savePendingUpload(pending);
        env.service.clearJournal();

        const auto node = env.engine->upload(path, "root", "f.bin", {.mtime = 5000});
        EXPECT_EQ(env.downloadPlaintext(node), bytes);
        EXPECT_EQ(sessionsOpened(env.service), 1u);
        EXPECT_TRUE(env.service.requests("DELETE", "/v1/uploads/").empty());
        EXPECT_TRUE(env.mirror->pendingUploads("").empty());
    }
}

// A resumed session's status may list part numbers that do not exist: they neither count as
// sent nor stop the missing parts from going.
TEST(UploadResume, IgnoresHeldPartNumbersOutsideThePlan) {
    UploadEnvironment env;
    env.service.setPiecesPerPart(1);
    env.service.setDirectUploads(false);
    const std::string bytes = patternBytes(4 * MiB, 5);
    const auto path = env.file("f.bin", bytes);
    const auto pending = stopAtTheThirdPart(env, path);
    ASSERT_EQ(pending.size(), 1u);
    const auto uploadId = pending[0].uploadId;
    const auto state = env.service.upload(uploadId);
    ASSERT_TRUE(state);

    json::Json parts = json::Json::array();
    for (const auto& [n, part] : state->parts) parts.push_back({{"n", n}, {"etag", part.etag}});
    for (const std::int64_t bogus : {0, -1, 5, 1000}) parts.push_back({{"n", bogus}, {"etag", "x"}});
    const json::Json status = {{"uploadId", uploadId}, {"contentId", state->contentId}, {"partSize", state->partSize},
                               {"partCount", state->partCount}, {"parts", parts}};
    env.service.addFault("GET", "/v1/uploads/" + uploadId, testing::Fault::withStatus(200, status.dump()));
    env.service.clearJournal();

    std::vector<Engine::UploadProgress> progress;
    const auto node = env.engine->upload(path, "root", "f.bin",
                                         {.progress = [&](const Engine::UploadProgress& p) { progress.push_back(p); }});
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().sent, static_cast<std::int64_t>(state->parts.size()) * MiB);
    std::set<std::int64_t> expected;
    for (std::int64_t n = 1; n <= 4; ++n) {
        if (state->parts.count(n) == 0) expected.insert(n);
    }
    EXPECT_EQ(sentPartNumbers(env.service), expected);
    EXPECT_EQ(env.downloadPlaintext(node), bytes);
}

// A plan that does not fit the file is refused before anything is read or allocated for it.
TEST(UploadResume, RefusesAPlanThatDoesNotFitTheFile) {
    struct Plan {
        const char* label;
        std::int64_t partSize;
        std::int64_t partCount;
    };
    const std::vector<Plan> plans = {
        {"zeroPartSize", 0, 1},          {"negativePartSize", -8388736, 1}, {"hugePartSize", 1LL << 40, 1},
        {"negativePartCount", 8388736, -1}, {"tooManyParts", 8388736, 2},    {"tooFewParts", 1048592, 1},
        {"absurdPartCount", 8388736, 1LL << 40},
    };
    for (const auto& plan : plans) {
        SCOPED_TRACE(plan.label);
        UploadEnvironment env;
        const auto path = env.file("f.bin", patternBytes(2 * MiB, 1));
        const json::Json answer = {{"uploadId", "u-bad"}, {"contentId", "c-bad"}, {"partSize", plan.partSize},
                                   {"partCount", plan.partCount}, {"parts", json::Json::array()}};
        env.service.addFault("POST", "/v1/uploads", testing::Fault::withStatus(200, answer.dump()));
        try {
            env.engine->upload(path, "root", "f.bin", {.transferId = "t"});
            ADD_FAILURE() << "the upload went through";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
        }
        EXPECT_TRUE(env.service.requests("PUT", "").empty());
        EXPECT_TRUE(env.mirror->pendingUploads("").empty());
        ASSERT_TRUE(env.transfer("t"));
        EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::failed);
    }
}

// Contents rewritten in place with the same size and modification time are new contents: they
// get a session and a file key of their own instead of the parts and nonces of the old ones.
TEST(UploadResume, FileRewrittenInPlaceWithTheSameSizeAndTimeStartsAFreshSession) {
    UploadEnvironment env;
    // One lane: the parts before the refused one are surely stored when the first upload stops.
    env.engine->setOptions({.uploadLanes = 1});
    env.service.setPiecesPerPart(1);
    env.service.setDirectUploads(false);
    const std::string before = patternBytes(4 * MiB, 21);
    const std::string after = patternBytes(4 * MiB, 22);
    const auto path = env.file("f.bin", before);
    const auto old = stopAtTheThirdPart(env, path);
    ASSERT_EQ(old.size(), 1u);
    ASSERT_FALSE(heldParts(env.service, old[0].uploadId).empty());

    struct stat original {};
    ASSERT_EQ(::stat(path.c_str(), &original), 0);
    {
        // Same inode, same size; the modification time is set back afterwards.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(after.data(), static_cast<std::streamsize>(after.size()));
    }
    struct stat rewritten {};
    // Setting the time changes the status-change time; repeat until the clock it reads has moved.
    do {
        const struct timespec times[2] = {original.st_atim, original.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &rewritten), 0);
    } while (rewritten.st_ctim.tv_sec == original.st_ctim.tv_sec && rewritten.st_ctim.tv_nsec == original.st_ctim.tv_nsec);
    ASSERT_EQ(rewritten.st_ino, original.st_ino);
    ASSERT_EQ(rewritten.st_size, original.st_size);
    ASSERT_EQ(rewritten.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    env.service.clearJournal();

    const auto node = env.engine->upload(path, "root", "f.bin");
    EXPECT_TRUE(env.downloadPlaintext(node) == after) << "the stored content is not the rewritten one";
    EXPECT_EQ(sessionsOpened(env.service), 1u);
    EXPECT_EQ(sentPartNumbers(env.service), (std::set<std::int64_t>{1, 2, 3, 4}));
    ASSERT_TRUE(node.wrappedKey);
    EXPECT_NE(*node.wrappedKey, old[0].wrappedKey);
}

// Whichever request of an upload fails, nothing is lost: the next attempt ends with the file's
// contents stored once, under its name.
TEST(UploadResume, FailureOfAnyOneRequestLeavesAnUploadThatTheNextAttemptCompletes) {
    const std::string bytes = patternBytes(3 * MiB + 7, 31);
    const auto requestsOfAnUpload = [&] {
        UploadEnvironment env;
        env.service.setPiecesPerPart(1);
        env.service.clearJournal();
        env.engine->upload(env.file("f.bin", bytes), "root", "f.bin");
        return env.service.arrivals("", ".*");
    }();
    ASSERT_GE(requestsOfAnUpload, 5u);
    for (std::size_t n = 1; n <= requestsOfAnUpload; ++n) {
        SCOPED_TRACE("failing request " + std::to_string(n));
        UploadEnvironment env;
        env.service.setPiecesPerPart(1);
        const auto path = env.file("f.bin", bytes);
        env.service.clearJournal();
        env.service.addFault("", ".*", testing::Fault::error(400, "bad_request", "No."), 1, static_cast<int>(n - 1));
        std::optional<LocalNode> node;
        try {
            node = env.engine->upload(path, "root", "f.bin");
        } catch (const Error&) {
        }
        env.service.clearFaults();
        ASSERT_EQ(env.service.arrivals("", ".*") >= n, true) << "the fault was never reached";
        if (!node) node = env.engine->upload(path, "root", "f.bin");
        EXPECT_TRUE(env.downloadPlaintext(*node) == bytes);
        std::size_t named = 0;
        for (const auto& remote : env.service.nodes()) {
            named += remote.parentId == std::optional<std::string>("root") && !remote.deletedAt && remote.contentId ? 1 : 0;
        }
        EXPECT_EQ(named, 1u);
        EXPECT_TRUE(env.mirror->pendingUploads("").empty());
    }
}

}  // namespace
}  // namespace vt::uploadtest

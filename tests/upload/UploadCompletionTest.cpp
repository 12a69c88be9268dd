// Completing uploads: numbered names on a conflict, a session the service no longer knows,
// and the failures that end or keep a session.

#include "tests/upload/UploadFixture.h"

namespace vt::uploadtest {
namespace {

// Runs whole uploads through a real engine against a local test service, makes the completion
// request fail in chosen ways, and checks what is left behind: the exception, the transfer row,
// the mirror's pending record and the requests the service journaled. Each test, and each table
// case, builds its own UploadEnvironment, so faults and journals don't carry over. Within one
// environment the journal keeps growing, so a test that first uploads a file to set the scene
// clears it before looking at later requests. The helper here picks the completion posts out of
// that journal for the tests that count or read them.
std::vector<testing::JournalEntry> completions(const testing::TestService& service) {
    std::vector<testing::JournalEntry> out;
    for (const auto& post : service.requests("POST", "/v1/uploads/")) {
        // A completion path such as /v1/uploads/up-1/complete splits into four segments. The
        // length is tested first so that a shorter path is never indexed at 3.
        if (post.segments.size() == 4 && post.segments[3] == "complete") out.push_back(post);
    }
    return out;
}

// Names collide regardless of case: "Report.PDF" meets "report.pdf", and its number 2 is already
// held by "report 2.pdf", so it ends as "Report 3.PDF" with the caller's own capitals kept.
TEST(UploadCompletion, NameConflictsCompleteUnderNumberedNames) {
    UploadEnvironment env;
    const auto first = env.engine->upload(env.file("1", "one"), "root", "report.pdf", {.autoRename = true});
    EXPECT_EQ(first.name, "report.pdf");
    // Without this, posts[0] below would be the completion of the first upload instead of the
    // refused one of the second.
    env.service.clearJournal();

    const auto second =
        env.engine->upload(env.file("2", "two"), "root", "report.pdf", {.autoRename = true, .transferId = "t2"});
    const auto third = env.engine->upload(env.file("3", "three"), "root", "Report.PDF", {.autoRename = true});
    EXPECT_EQ(second.name, "report 2.pdf");
    EXPECT_EQ(third.name, "Report 3.PDF");
    EXPECT_EQ(env.downloadPlaintext(second), "two");
    EXPECT_EQ(env.mirror->child("root", "report 2.pdf"), second);

    // The first completion asks for the name of the session; the retry brings the new one.
    const auto posts = completions(env.service);
    // The second upload alone makes two completions and the third adds its own, hence a lower
    // bound. The assertion stops the test before a short list is indexed.
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].json(), json::Json::object());
    // The tag is the same for the same folder, name and keys, so it can be compared directly. The
    // encrypted name is decrypted first, so the check doesn't depend on its ciphertext being
    // repeatable.
    EXPECT_EQ(posts[1].json()["nameTag"], VTCrypto::nameTag("root", "report 2.pdf", env.engine->keys().subkeys()));
    EXPECT_EQ(VTCrypto::decryptName(posts[1].json()["nameEnc"].get<std::string>(), env.engine->keys().subkeys()),
              "report 2.pdf");

    // The transfer row keeps the name the caller gave.
    EXPECT_EQ(env.transfer("t2")->name, "report.pdf");
    EXPECT_EQ(env.transfer("t2")->state, TransferRecord::State::done);
}

// The original name counts as the first attempt. After 49 conflicts the fiftieth attempt succeeds
// as "report 50.pdf"; a fiftieth conflict ends the upload with the 409.
TEST(UploadCompletion, RenamesUpToFiftyAttemptsThenGivesUp) {
    struct RenameCase {
        const char* label;
        int conflicts;
        // Empty when the upload must throw instead of returning a node.
        std::optional<std::string> completedAs;
    };
    for (const auto& c : {RenameCase{"fortyNine", 49, std::string("report 50.pdf")},
                          RenameCase{"fifty", 50, std::nullopt}}) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        // The existing node's id makes this a conflict that renaming may solve; the same 409
        // without an id is not retried under another name.
        env.service.addFault("POST", "/v1/uploads/[^/]+/complete",
                             testing::Fault::error(409, "conflict", "Taken.", std::string("n-existing")), c.conflicts);
        try {
            const auto node =
                env.engine->upload(env.file("r", "r"), "root", "report.pdf", {.autoRename = true, .transferId = "t"});
            // This also catches an upload that wrongly succeeds in the "fifty" case: a real name
            // never equals the empty optional.
            EXPECT_EQ(std::optional<std::string>(node.name), c.completedAs);
        } catch (const APIError& error) {
            EXPECT_FALSE(c.completedAs);
            EXPECT_EQ(error.status(), 409);
            EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::failed);
            // Giving up discards the session on the service with exactly one DELETE.
            EXPECT_EQ(env.service.requests("DELETE", "/v1/uploads/").size(), 1u);
        }
        // Both cases come to 50 requests: min(49 + 1, 50) and min(50 + 1, 50).
        EXPECT_EQ(completions(env.service).size(), static_cast<std::size_t>(std::min(c.conflicts + 1, 50)));
        EXPECT_TRUE(env.mirror->pendingUploads("").empty());
    }
}

// What each failure of the completion leaves behind.
TEST(UploadCompletion, FailuresEndOrKeepTheSession) {
    // pendingKept says whether the mirror still holds the upload's record, and aborted whether the
    // engine sent a DELETE for the session. They vary separately: a lost session drops the record
    // without a DELETE.
    struct FailureCase {
        const char* label;
        testing::Fault fault;
        bool autoRename;
        bool replacing;
        bool pendingKept;
        bool aborted;
        std::string rowError;
        std::function<void(const std::exception&)> check;
    };
    // Builds a checker for one status. The ASSERT leaves only the inner lambda, which is enough to
    // avoid dereferencing a null pointer when the exception is of another type.
    const auto apiStatus = [](std::int64_t status) {
        return [status](const std::exception& e) {
            const auto* error = dynamic_cast<const APIError*>(&e);
            ASSERT_NE(error, nullptr) << e.what();
            EXPECT_EQ(error->status(), status);
        };
    };
    // A conflict naming an existing node ends the session when renaming is off or a node is being
    // replaced, even with autoRename on. A conflict without that id, or a 403, keeps the pending
    // record. An expired session is dropped and deleted.
    const std::vector<FailureCase> cases = {
        {"conflictWithoutRenaming", testing::Fault::error(409, "conflict", "Taken.", std::string("n-x")), false, false,
         false, true, "Taken.", apiStatus(409)},
        {"conflictWhenReplacing", testing::Fault::error(409, "conflict", "Taken.", std::string("n-x")), true, true, false,
         true, "Taken.", apiStatus(409)},
        {"conflictWithoutExistingNode", testing::Fault::error(409, "conflict", "Taken."), true, false, true, false,
         "Taken.", apiStatus(409)},
        {"sessionExpired", testing::Fault::error(410, "gone", "Expired."), false, false, false, true, "Expired.",
         apiStatus(410)},
        {"sessionLost", testing::Fault::error(404, "not_found", "No such upload."), false, false, false, false,
         "No such upload.", apiStatus(404)},
        {"sizeMismatch",
         testing::Fault::error(400, "bad_request", "Sizes differ.", std::nullopt, std::string("size_mismatch")), false,
         false, false, false, "The upload didn't arrive intact. Vantrel will send it again.",
         [](const std::exception& e) {
             // A size mismatch reaches the caller as an EngineError with its own text, not as the
             // service's APIError.
             const auto* error = dynamic_cast<const EngineError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->kind(), EngineError::Kind::integrity);
         }},
        {"forbidden", testing::Fault::error(403, "forbidden", "Not yours."), false, false, true, false, "Not yours.",
         apiStatus(403)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        std::optional<std::string> replacing;
        // The node to replace must exist before the fault is added, or this upload's completion
        // would use up the single fault.
        if (c.replacing) replacing = env.engine->upload(env.file("old", "old"), "root", "f.txt").id;
        env.service.clearJournal();
        env.service.addFault("POST", "/v1/uploads/[^/]+/complete", c.fault, 1);
        try {
            env.engine->upload(env.file("new", "new"), "root", "f.txt",
                               {.replacing = replacing, .autoRename = c.autoRename, .transferId = "t"});
            ADD_FAILURE() << "the upload went through";
        } catch (const std::exception& error) {
            c.check(error);
        }
        EXPECT_EQ(completions(env.service).size(), 1u);
        EXPECT_EQ(env.mirror->pendingUploads("").size(), c.pendingKept ? 1u : 0u);
        EXPECT_EQ(env.service.requests("DELETE", "/v1/uploads/").size(), c.aborted ? 1u : 0u);
        const auto row = env.transfer("t");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, TransferRecord::State::failed);
        EXPECT_EQ(row->error, std::optional<std::string>(c.rowError));
        // All three bytes of "new" were sent before the completion failed, and the failed row
        // keeps that progress.
        EXPECT_EQ(row->done, 3);
    }
}

// The service's completion checks come in a fixed order, which the recovery above relies on:
// the session, then the name, then the parts stored directly, then the size.
TEST(UploadCompletion, ServiceChecksCompletionInOrder) {
    // Each case leaves the later problems in place as well, so the status shows which check ran
    // first. For instance, nameBeforeParts has both a taken name and a wrong tag, and must answer
    // 409.
    struct OrderCase {
        const char* label;
        bool expire;
        bool nameTaken;
        bool reportWrongTag;
        std::int64_t status;
        std::optional<std::string> reason;
    };
    const std::vector<OrderCase> cases = {
        {"expiredBeforeEverything", true, true, true, 410, std::nullopt},
        {"nameBeforeParts", false, true, true, 409, std::nullopt},
        {"directPartsBeforeSize", false, false, true, 422, std::string("assemble_failed")},
        {"sizeLast", false, false, false, 422, std::string("size_mismatch")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UploadEnvironment env;
        env.service.setPiecesPerPart(1);
        if (c.nameTaken) env.engine->upload(env.file("x", "x"), "root", "taken.txt");
        const auto& subkeys = env.engine->keys().subkeys();
        auto& api = env.engine->api();
        // Opening the session through the API, not upload(), leaves it without parts, so the test
        // decides what is wrong with it.
        const auto session = api.startUpload(std::nullopt, "root", VTCrypto::encryptName("taken.txt", subkeys),
                                             VTCrypto::nameTag("root", "taken.txt", subkeys), 2 * MiB, "key", 0, false);
        // Recording an unknown tag must itself succeed; it is refused only at completion. The
        // recorded size is also short of the declared 2 MiB, so this case proves the part check
        // precedes the size check.
        if (c.reportWrongTag) api.recordParts(session.uploadId, {UploadPart{1, "no-such-tag", std::int64_t{1048592}}});
        if (c.expire) env.service.expireUpload(session.uploadId);
        try {
            api.completeUpload(session.uploadId, std::nullopt, std::nullopt);
            ADD_FAILURE() << "completed";
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.reason(), c.reason);
            if (c.status == 409) {
                EXPECT_TRUE(error.existingId());
            }
        }
    }
    UploadEnvironment env;
    EXPECT_THROW(env.engine->api().completeUpload("up-unknown", std::nullopt, std::nullopt), APIError);
}

TEST(UploadCompletion, TransientFailuresAreRetried) {
    UploadEnvironment env;
    env.service.addFault("POST", "/v1/uploads/[^/]+/complete", testing::Fault::error(503, "unavailable"), 1);
    const auto node = env.engine->upload(env.file("a", "abc"), "root", "a.txt");
    EXPECT_EQ(env.downloadPlaintext(node), "abc");
    // One refused request and one accepted; the caller sees only the success.
    EXPECT_EQ(completions(env.service).size(), 2u);
}

// The answer to a completion that went through was lost: the retry finds no session, and the
// sync shows the file is there.
TEST(UploadCompletion, LostAnswerOfACompletedUploadIsFoundBySync) {
    UploadEnvironment env;
    // Parts through the service, so the session is complete once the last part is in.
    env.service.setDirectUploads(false);
    bool completedBehindTheEngine = false;
    const auto node = env.engine->upload(
        env.file("a", "abc"), "root", "a.txt", {.transferId = "t", .progress = [&](const Engine::UploadProgress& p) {
            // Progress may report the full size more than once, so the flag lets the completion
            // happen a single time. The zero test keeps 0 of 0 from counting as finished.
            if (p.sent != p.total || p.total == 0 || completedBehindTheEngine) return;
            const auto pending = env.mirror->pendingUploads("");
            ASSERT_EQ(pending.size(), 1u);
            // Completes the session before the engine does, so the engine's own completion finds
            // it gone.
            env.engine->api().completeUpload(pending[0].uploadId, std::nullopt, std::nullopt);
            completedBehindTheEngine = true;
        }});
    // An ASSERT failing inside the callback leaves only the callback, so this confirms that the
    // scenario really took place.
    ASSERT_TRUE(completedBehindTheEngine);
    EXPECT_EQ(node.name, "a.txt");
    EXPECT_EQ(env.downloadPlaintext(node), "abc");
    EXPECT_EQ(env.transfer("t")->state, TransferRecord::State::done);
    EXPECT_TRUE(env.mirror->pendingUploads("").empty());
}

TEST(UploadCompletion, AvoidingConflictsStartsNewUploadsUnderNumberedNames) {
    UploadEnvironment env;
    // Conflicts the inner renaming cannot solve (no existing node given).
    env.service.addFault("POST", "/v1/uploads/[^/]+/complete", testing::Fault::error(409, "conflict", "Taken."), 2);
    // "notes.txt" and "notes 2.txt" each use up one fault, and the third session completes as
    // "notes 3.txt".
    const auto node = env.engine->uploadAvoidingConflicts(env.file("a", "abc"), "root", "notes.txt");
    EXPECT_EQ(node.name, "notes 3.txt");
    std::size_t opened = 0;
    // Opening a session posts to /v1/uploads, two segments; completions share the prefix but have
    // four and must not be counted.
    for (const auto& post : env.service.requests("POST", "/v1/uploads")) opened += post.segments.size() == 2 ? 1 : 0;
    EXPECT_EQ(opened, 3u);
}

TEST(UploadCompletion, ReplacingKeepsTheNodeAndReplaceByNameTakesTheName) {
    UploadEnvironment env;
    const auto original = env.engine->upload(env.file("v1", "version one"), "root", "doc.txt");
    env.service.clearJournal();
    const auto replaced =
        env.engine->upload(env.file("v2", "version two"), "root", "doc.txt", {.replacing = original.id});
    EXPECT_EQ(replaced.id, original.id);
    EXPECT_EQ(env.downloadPlaintext(replaced), "version two");
    for (const auto& post : env.service.requests("POST", "/v1/uploads")) {
        if (post.segments.size() != 2) continue;
        // Replacing by id names the node and sends no replace flag; replacing by name, below, does
        // the reverse.
        EXPECT_EQ(post.json()["nodeId"], original.id);
        EXPECT_FALSE(post.json().contains("replace"));
    }

    env.service.clearJournal();
    const auto byName =
        env.engine->upload(env.file("v3", "version three"), "root", "doc.txt", {.replaceByName = true});
    EXPECT_EQ(byName.name, "doc.txt");
    EXPECT_EQ(env.downloadPlaintext(byName), "version three");
    for (const auto& post : env.service.requests("POST", "/v1/uploads")) {
        if (post.segments.size() != 2) continue;
        EXPECT_EQ(post.json()["replace"], true);
        EXPECT_FALSE(post.json().contains("nodeId"));
    }
}

}  // namespace
}  // namespace vt::uploadtest

/*
 * Checks what building an Engine verifies and changes. An unusable key or server URL must fail
 * before the mirror is touched, which a probe value stored there reveals. Further tests cover when
 * the mirror is emptied, how the settings file sets the upload limiter, how Engine::current turns
 * the session file into an engine or an error, and how engines share one direct transport.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using Construction = EngineTest;

// Gives nullopt when f ends without an exception. Exceptions of other types pass through and fail
// the calling test, so they cannot be mistaken for success.
template <typename F>
std::optional<EngineError::Kind> engineErrorOf(F&& f) {
    try {
        f();
    } catch (const EngineError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST_F(Construction, SessionWithoutAUsableMasterKeyIsLockedAndTouchesNothing) {
    // Something in the mirror of this very account that a reset would remove.
    mirror->setMeta("probe", "kept");
    struct Case {
        const char* what;
        std::optional<std::string> masterKey;
    };
    // The 31 and 33 byte rows enclose the accepted length of 32, so a check for a minimum or a
    // maximum alone would let one of them through.
    const Case cases[] = {
        {"absent", std::nullopt},
        {"not base64url", std::string("not*base64url!")},
        {"31 bytes", base64URL(crypto::randomBytes(31))},
        {"33 bytes", base64URL(crypto::randomBytes(33))},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        auto s = makeSession(c.masterKey);
        s.accountId = "another-account";  // would reset the mirror if construction went that far
        EXPECT_EQ(engineErrorOf([&] { Engine e(s, mirror); }), EngineError::Kind::locked) << c.what;
        EXPECT_EQ(mirror->meta("probe"), std::optional<std::string>("kept")) << c.what;
    }
}

TEST_F(Construction, UnparsableServerURLFailsBeforeAnythingIsWritten) {
    mirror->setMeta("probe", "kept");
    for (const char* url : {"", "not a url", "ftp://example.com", "http://", "https:///v1", "http://exa mple.com"}) {
        // The key is usable here, so only the URL can make construction fail, and the expected
        // kind is signedOut, not locked.
        auto s = makeSession(masterKeyText);
        s.serverURL = url;
        s.accountId = "another-account";
        EXPECT_EQ(engineErrorOf([&] { Engine e(s, mirror); }), EngineError::Kind::signedOut) << url;
        EXPECT_EQ(mirror->meta("probe"), std::optional<std::string>("kept")) << url;
    }
}

TEST_F(Construction, MirrorOfAnotherOrNoAccountIsEmptiedSameAccountIsKept) {
    struct Case {
        const char* what;
        std::optional<std::string> recorded;
        bool emptied;
    };
    const Case cases[] = {
        {"another account", std::string("someone-else"), true},
        {"no account recorded", std::nullopt, true},
        {"same account", session.accountId, false},
    };
    for (const auto& c : cases) {
        // Refills the mirror, which an earlier row may have emptied; otherwise the root and cursor
        // checks would start from nothing.
        engine->sync();
        ASSERT_TRUE(mirror->node("root")) << c.what;
        mirror->setPinned("root", true);
        // Set after the sync and right before the new engine is built, so the recorded account is
        // what decides between emptying and keeping.
        mirror->setMeta("accountId", c.recorded);
        const auto cursorBefore = mirror->cursor();

        Engine fresh(session, mirror);
        EXPECT_EQ(!mirror->node("root").has_value(), c.emptied) << c.what;
        EXPECT_EQ(!mirror->isPinned("root"), c.emptied) << c.what;
        // An emptied mirror starts again at cursor 0, while the same account keeps the position
        // its last sync reached.
        EXPECT_EQ(mirror->cursor(), c.emptied ? 0 : cursorBefore) << c.what;
        // Holds for every row: the engine records its own account even where none was recorded
        // before.
        EXPECT_EQ(mirror->meta("accountId"), std::optional<std::string>(session.accountId)) << c.what;
    }
}

TEST_F(Construction, LimiterFollowsTheSettings) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        // In bytes per second, with nullopt for no cap.
        std::optional<double> rate;
    };
    DriveSettings fast;
    fast.uploadSpeed = DriveSettings::UploadSpeed::fast;
    DriveSettings slow;
    slow.gentleMbps = 8;
    // Settings count megabits and the limiter bytes: 8 Mbps is 8,000,000 bits, divided by 8 gives
    // 1,000,000 bytes per second. The second row asks for "fast" in a file that is not accepted,
    // so the default of 5,000,000 applies and the single value is not picked out.
    const Case cases[] = {
        {"no file: the default gentle rate", std::nullopt, 5'000'000.0},
        {"unreadable file: the defaults", std::string("{\"uploadSpeed\":\"fast\"}"), 5'000'000.0},
        {"fast: no cap", fast.toJson().dump(), std::nullopt},
        {"gentle at 8 Mbps", slow.toJson().dump(), 1'000'000.0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(home.path() / "settings.json");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the engine reads its settings.
        if (c.file) std::ofstream(home.path() / "settings.json") << *c.file;
        Engine e(session, mirror);
        EXPECT_EQ(e.limiter().bytesPerSecond(), c.rate) << c.what;
    }
}

TEST_F(Construction, CurrentReadsTheStoredSession) {
    const auto sessionFile = home.path() / "session.json";
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::optional<EngineError::Kind> error;
    };
    auto locked = makeSession(std::nullopt);
    auto badKey = makeSession(std::string("c2hvcnQ"));
    // A file that is missing or does not decode means signedOut; a session that decodes but has no
    // usable key means locked.
    const Case cases[] = {
        {"no session file", std::nullopt, EngineError::Kind::signedOut},
        {"truncated file", std::string("{\"serverURL\":"), EngineError::Kind::signedOut},
        {"missing token", std::string("{\"serverURL\":\"http://127.0.0.1:1/\"}"), EngineError::Kind::signedOut},
        {"no master key", locked.toJson().dump(), EngineError::Kind::locked},
        {"master key of the wrong size", badKey.toJson().dump(), EngineError::Kind::locked},
        {"signed in", session.toJson().dump(), std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(sessionFile);
        if (c.file) std::ofstream(sessionFile) << *c.file;
        std::shared_ptr<Engine> built;
        // The assignment happens only when current returns, so built stays null in the rows that
        // expect an error.
        EXPECT_EQ(engineErrorOf([&] { built = Engine::current(mirror); }), c.error) << c.what;
        if (!c.error) {
            ASSERT_TRUE(built) << c.what;
            EXPECT_EQ(built->session(), session);
            // Compares addresses: the engine must work on the very mirror it was given, not on
            // another one opened for the same data.
            EXPECT_EQ(&built->mirror(), mirror.get());
        }
    }
    // Without a mirror, the one in the data folder is opened.
    std::filesystem::remove(sessionFile);
    std::ofstream(sessionFile) << session.toJson().dump();
    auto own = Engine::current();
    // The newly opened mirror holds nothing yet, so the first sync reports every node the service
    // has.
    EXPECT_EQ(own->sync(), static_cast<std::int64_t>(service->nodes().size()));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "drive.sqlite"));
}

TEST_F(Construction, EnginesShareTheProcessWideDirectTransportUntilReplaced) {
    Engine other(session, mirror);
    EXPECT_EQ(engine->direct(), DirectTransport::shared());
    EXPECT_EQ(other.direct(), engine->direct());
    auto replacement = DirectTransport::make();
    // Replaces the transport of this engine only; the fixture's engine must still hold the shared
    // one afterwards.
    other.setDirect(replacement);
    EXPECT_EQ(other.direct(), replacement);
    EXPECT_EQ(engine->direct(), DirectTransport::shared());
}

}  // namespace
}  // namespace vt::enginetest

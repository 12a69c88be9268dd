/*
 * Checks that EngineCache hands out one engine for as long as the session file holds the same
 * session, and what it answers once the file changes. The helper ask turns each outcome, engine or
 * exception, into an Answer by comparing the returned pointer with an earlier engine. The table
 * test takes each row through build, change, two questions, restore and two more questions. The
 * last test has several threads ask one cache together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/engine/EngineCache.h"
#include "framework/store/JSONFile.h"
#include "platform/fs/FileSystem.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::enginetest {
namespace {

using EngineCacheRules = EngineTest;

// What a cache answers, told apart from the engine it answered before.
enum class Answer { sameEngine, newEngine, signedOut, locked, otherFailure };

const char* nameOf(Answer a) {
    switch (a) {
        case Answer::sameEngine: return "the same engine";
        case Answer::newEngine: return "a new engine";
        case Answer::signedOut: return "signed out";
        case Answer::locked: return "locked";
        case Answer::otherFailure: return "another failure";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new enumerator lacks a name.
    return "?";
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Answer
// for failed comparisons to print words.
void PrintTo(Answer a, std::ostream* out) { *out << nameOf(a); }

// With a null before, an engine that comes back counts as new. On failure *got is left as it was.
Answer ask(EngineCache& cache, const std::shared_ptr<Engine>& before, std::shared_ptr<Engine>* got = nullptr) {
    try {
        auto engine = cache.engine();
        // Compared before the move below, which leaves engine empty.
        const bool same = engine == before;
        if (got) *got = std::move(engine);
        return same ? Answer::sameEngine : Answer::newEngine;
    } catch (const EngineError& e) {
        if (e.kind() == EngineError::Kind::signedOut) return Answer::signedOut;
        if (e.kind() == EngineError::Kind::locked) return Answer::locked;
    } catch (...) {
    }
    // Other EngineError kinds and foreign exceptions both end here, so a failure becomes a table
    // value and does not abort the row.
    return Answer::otherFailure;
}

void write(const StoredSession& session, const std::filesystem::path& file) { JSONFile::write(session, file, true); }

TEST_F(EngineCacheRules, TheEngineFollowsTheSessionFile) {
    // Each row starts from a cache that built an engine for `session`, changes the file, asks
    // twice (the second time nothing changed, so the answer comes from what was remembered),
    // then writes `session` back and asks once more.
    struct Case {
        const char* why;
        std::function<void(const std::filesystem::path& file, const StoredSession& first)> change;
        Answer answer;
        Answer onceRestored;  // compared with the first engine
    };
    const Case cases[] = {
        {"nothing changed: no new engine", [](const auto&, const auto&) {}, Answer::sameEngine, Answer::sameEngine},
        {"the file rewritten with identical bytes is a new file but the same session",
         [](const auto& file, const auto& first) { write(first, file); }, Answer::sameEngine, Answer::sameEngine},
        {"the session removed: signed out, and the engine dropped so a returning session gets a fresh one",
         [](const auto& file, const auto&) { std::filesystem::remove(file); }, Answer::signedOut, Answer::newEngine},
        {"a file that does not decode counts as no session",
         [](const auto& file, const auto&) { fs::writeFileAtomically(file, "{not json", 0600); }, Answer::signedOut,
         Answer::newEngine},
        {"a link in place of the file is not followed",
         [](const auto& file, const auto& first) {
             // The link's target holds the same valid session, so signedOut can only come from the
             // link itself. The relative target resolves inside the row's own folder.
             write(first, file.parent_path() / "elsewhere.json");
             std::filesystem::remove(file);
             std::filesystem::create_symlink("elsewhere.json", file);
         },
         Answer::signedOut, Answer::newEngine},
        {"another token is another session",
         [](const auto& file, const auto& first) {
             auto other = first;
             other.token += "-2";
             write(other, file);
         },
         Answer::newEngine, Answer::newEngine},
        {"only the master key changed (reset elsewhere): the old engine's keys are stale",
         [](const auto& file, const auto& first) {
             auto rekeyed = first;
             // A well-formed key of 32 bytes with an unchanged token, so the key is the only thing
             // that tells the two sessions apart.
             rekeyed.masterKey = base64URL(crypto::randomBytes(32));
             write(rekeyed, file);
         },
         Answer::newEngine, Answer::newEngine},
        {"no master key: locked, never the engine of before, which serves again once unlocked with its key",
         [](const auto& file, const auto& first) {
             auto locked = first;
             locked.masterKey.reset();
             write(locked, file);
         },
         Answer::locked, Answer::sameEngine},
        {"token and key that read the same run together are another session (whose key does not decode)",
         [](const auto& file, const auto& first) {
             auto lookAlike = first;
             // Moves one character across the border: token "abc" with key "XYZ" becomes "abcX"
             // with "YZ". Both join to "abcXYZ", so a cache comparing the joined text would miss
             // the change.
             lookAlike.token = first.token + first.masterKey->substr(0, 1);
             lookAlike.masterKey = first.masterKey->substr(1);
             write(lookAlike, file);
         },
         Answer::locked, Answer::sameEngine},
    };
    int row = 0;
    for (const auto& c : cases) {
        // A folder per row keeps leftovers such as elsewhere.json away from the rows that follow.
        const auto folder = home.path() / ("row-" + std::to_string(++row));
        ASSERT_TRUE(fs::makePrivateFolders(folder));
        const auto file = folder / "session.json";
        write(session, file);
        EngineCache cache(mirror, file);
        std::shared_ptr<Engine> first;
        // An assertion that stops the test, since every later comparison needs this first engine.
        ASSERT_EQ(ask(cache, nullptr, &first), Answer::newEngine) << c.why;

        c.change(file, session);
        // Both attempts compare with the first engine, not with each other, so a changed session
        // must answer newEngine twice.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            std::shared_ptr<Engine> got;
            const auto answer = ask(cache, first, &got);
            EXPECT_EQ(answer, c.answer) << c.why << " (attempt " << attempt << ")";
            // Reading the file back lets one check serve every row that yields a new engine,
            // whatever its change wrote.
            if (answer == Answer::newEngine) {
                // The new engine is the file's session, not the one before.
                const auto stored = JSONFile::read<StoredSession>(file);
                ASSERT_TRUE(stored.has_value()) << c.why;
                EXPECT_EQ(got->session().token, stored->token) << c.why;
                EXPECT_EQ(got->session().masterKey, stored->masterKey) << c.why;
            }
        }
        // Clears whatever the row left: for the link row this removes the link and not its target,
        // and a file already gone is no error.
        std::filesystem::remove(file);
        write(session, file);
        std::shared_ptr<Engine> restored;
        // Still compared with the first engine. After "another token" the original session is
        // back, yet newEngine is expected, because the cache had moved on to the other session in
        // between.
        const auto answer = ask(cache, first, &restored);
        EXPECT_EQ(answer, c.onceRestored) << c.why << " (restored)";
        EXPECT_EQ(ask(cache, restored), Answer::sameEngine) << c.why << " (restored, asked again)";
    }
}

TEST_F(EngineCacheRules, CallersAtOnceShareOneEngine) {
    // The streaming drive asks from every reading thread: one engine is built, never one each.
    EngineCache cache(mirror, home.path() / "session.json");
    write(session, cache.sessionFile());
    // Sized before the threads start: each one writes its own element through a reference, so no
    // lock is needed, but the vector must not grow meanwhile.
    std::vector<std::shared_ptr<Engine>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) threads.emplace_back([&cache, &slot] { slot = cache.engine(); });
    for (auto& t : threads) t.join();
    for (const auto& e : got) EXPECT_EQ(e, got.front());
    // Eight null pointers would also equal each other, so the loop above does not prove that an
    // engine was built.
    EXPECT_NE(got.front(), nullptr);
}

}  // namespace
}  // namespace vt::enginetest

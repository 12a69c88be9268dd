#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/engine/EngineError.h"
#include "framework/store/VTPaths.h"
#include "platform/fs/FileSystem.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

using EngineCache = ProviderTest;

EngineError::Kind engineFailure(VTProvider& provider) {
    try {
        provider.engine();
    } catch (const EngineError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "an engine was built";
    return EngineError::Kind::unsupported;
}

TEST_F(EngineCache, OneEngineWhileTheSessionStaysTheSame) {
    const auto first = provider().engine();
    EXPECT_EQ(provider().engine(), first);
    // Rewriting the same session is no change.
    SessionStore::save(testing::signedInSession(*service, masterKeyText));
    EXPECT_EQ(provider().engine(), first);
}

TEST_F(EngineCache, ARemovedSessionDropsTheEngineAndAReturningOneGetsAFreshEngine) {
    const auto first = provider().engine();
    std::filesystem::remove(VTPaths::sessionFile());
    EXPECT_EQ(engineFailure(provider()), EngineError::Kind::signedOut);
    const auto item = harness->item(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(item.error.has_value());
    EXPECT_TRUE(item.error->is(fp::ErrorCode::notAuthenticated));

    SessionStore::save(testing::signedInSession(*service, masterKeyText));
    const auto again = provider().engine();
    EXPECT_NE(again, first);  // the cache was emptied, same token and key notwithstanding
    EXPECT_EQ(provider().engine(), again);
}

TEST_F(EngineCache, AnUnreadableSessionCountsAsNone) {
    provider().engine();
    fs::writeFileAtomically(VTPaths::sessionFile(), "{not json", 0600);
    EXPECT_EQ(engineFailure(provider()), EngineError::Kind::signedOut);
}

TEST_F(EngineCache, ANewTokenOrMasterKeyBuildsANewEngine) {
    const auto first = provider().engine();

    auto other = testing::signedInSession(*service, masterKeyText);
    other.token = service->token() + "x";
    SessionStore::save(other);
    const auto byToken = provider().engine();
    EXPECT_NE(byToken, first);
    EXPECT_EQ(byToken->session().token, other.token);

    const auto newKey = base64URL(crypto::randomBytes(32));
    SessionStore::save(testing::signedInSession(*service, newKey));
    const auto byKey = provider().engine();
    EXPECT_NE(byKey, byToken);
    EXPECT_EQ(byKey->session().masterKey, newKey);
}

TEST_F(EngineCache, ALockedSessionNeverGetsTheEngineOfAnEarlierSession) {
    const auto unlocked = provider().engine();
    SessionStore::save(testing::signedInSession(*service, std::nullopt));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(engineFailure(provider()), EngineError::Kind::locked);
    }
    const auto item = harness->item(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(item.error.has_value());
    EXPECT_TRUE(item.error->is(fp::ErrorCode::notAuthenticated));

    // Unlocked again with the key of before: the cached engine still matches and serves.
    SessionStore::save(testing::signedInSession(*service, masterKeyText));
    EXPECT_EQ(provider().engine(), unlocked);
}

TEST_F(EngineCache, TokenAndKeyAreComparedApartNotRunTogether) {
    // A master-key text that does not decode leaves the session locked; with the token
    // shifted by its first character, token + key read the same when run together.
    auto a = testing::signedInSession(*service, masterKeyText);
    const auto first = provider().engine();
    auto b = a;
    b.token = a.token + masterKeyText.substr(0, 1);
    b.masterKey = masterKeyText.substr(1);
    SessionStore::save(b);
    EXPECT_EQ(engineFailure(provider()), EngineError::Kind::locked);
    EXPECT_NE(first, nullptr);
}

}  // namespace
}  // namespace vt::providertest

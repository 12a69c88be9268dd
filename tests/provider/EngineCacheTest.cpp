/*
 * Follows one provider while the session file changes under it: unchanged, saved with a new master
 * key, saved without a key, then removed. The steps build on each other, so their order matters.
 * Each asks the provider for its engine again, and the last two also check the error that the
 * system sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/engine/EngineError.h"
#include "framework/store/VTPaths.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::providertest {
namespace {

// The rules of the engine cache are the engine's own tests; here the provider's use of it.
using ProviderEngine = ProviderTest;

EngineError::Kind engineFailure(VTProvider& provider) {
    try {
        provider.engine();
    } catch (const EngineError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "an engine was built";
    // Reached only when no exception came; neither caller expects this kind, so the comparison
    // fails too.
    return EngineError::Kind::unsupported;
}

TEST_F(ProviderEngine, TheSessionFileOfTheDataFolderGivesTheEngineAndItsAbsenceIsNotAuthenticated) {
    const auto first = provider().engine();
    EXPECT_EQ(provider().engine(), first);

    const auto newKey = base64URL(crypto::randomBytes(32));
    SessionStore::save(testing::signedInSession(*service, newKey));
    const auto byKey = provider().engine();
    // The provider must notice the rewritten file by itself; nothing here tells it to drop the
    // first engine.
    EXPECT_NE(byKey, first);
    EXPECT_EQ(byKey->session().masterKey, newKey);

    SessionStore::save(testing::signedInSession(*service, std::nullopt));
    EXPECT_EQ(engineFailure(provider()), EngineError::Kind::locked);
    // The engine tells locked from signed out, but an item request reports both as
    // notAuthenticated.
    auto item = harness->item(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(item.error.has_value());
    EXPECT_TRUE(item.error->is(fp::ErrorCode::notAuthenticated)) << "locked";

    std::filesystem::remove(VTPaths::sessionFile());
    EXPECT_EQ(engineFailure(provider()), EngineError::Kind::signedOut);
    item = harness->item(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(item.error.has_value());
    EXPECT_TRUE(item.error->is(fp::ErrorCode::notAuthenticated)) << "signed out";
}

}  // namespace
}  // namespace vt::providertest

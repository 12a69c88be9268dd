/*
 * Checks how AccountSetup saves, reads and deletes one record of pending keys, which goes into a
 * credential store and may also sit in a legacy JSON file. An in-memory store and a temporary
 * folder, both new for each test, stand behind the location handed to the calls. The tests plant
 * data or a failure there, call AccountSetup, and then look at what the store and the folder hold.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "framework/crypto/setup/AccountSetup.h"
#include "platform/secrets/MemoryCredentialStore.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using PendingKeys = AccountSetup::PendingKeys;

const std::string service(AccountSetup::pendingKeysService);
const std::string account(AccountSetup::pendingKeysAccount);

const PendingKeys sample{"acct-1", "master-text", "recovery-text", "private-text"};

class PendingKeysStorage : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart, and the test name keeps the tests of one run
    // apart. Clearing the folder first matters because an aborted run with the same id may have
    // left files, and some tests expect it to be empty.
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("vt-pending-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The location refers to the fixture's own store, so a failure set on store reaches the
        // AccountSetup calls. The legacy file is named here but not created.
        location = {store, folder / "pending-keys.json", service, account};
    }
    void TearDown() override { fs::remove_all(folder); }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // caller goes on. An empty text still creates a file.
    void writeLegacy(const std::string& text) { std::ofstream(location.legacyFile) << text; }

    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    fs::path folder;
    AccountSetup::PendingKeysLocation location;
};

TEST_F(PendingKeysStorage, RecordDecodesOnlyWhenEveryFieldIsText) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"complete", R"({"accountId":"a","masterKey":"m","recoveryKey":"r","privateKey":"p"})", true},
        {"unknown keys ignored", R"({"accountId":"a","masterKey":"m","recoveryKey":"r","privateKey":"p","x":1})", true},
        {"missing private key", R"({"accountId":"a","masterKey":"m","recoveryKey":"r"})", false},
        {"null account", R"({"accountId":null,"masterKey":"m","recoveryKey":"r","privateKey":"p"})", false},
        {"number master key", R"({"accountId":"a","masterKey":7,"recoveryKey":"r","privateKey":"p"})", false},
        {"not an object", R"(["a","m","r","p"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) {
            EXPECT_NO_THROW(PendingKeys::fromJson(json::parse(c.json)));
        } else {
            // The texts are all well-formed JSON, so the error comes from fromJson and not from
            // parse.
            EXPECT_THROW(PendingKeys::fromJson(json::parse(c.json)), json::DecodeError);
        }
    }
    const json::Json encoded = sample.toJson();
    EXPECT_EQ(encoded.size(), 4u);
    const PendingKeys decoded = PendingKeys::fromJson(encoded);
    EXPECT_EQ(decoded.accountId, "acct-1");
    EXPECT_EQ(decoded.masterKey, "master-text");
    EXPECT_EQ(decoded.recoveryKey, "recovery-text");
    EXPECT_EQ(decoded.privateKey, "private-text");
}

TEST_F(PendingKeysStorage, SavedKeysLiveInTheStoreAndNeverInAFile) {
    AccountSetup::savePendingKeys(sample, location);
    EXPECT_FALSE(fs::exists(location.legacyFile));
    // An iterator over an empty folder equals the end iterator. This catches a file under any
    // name, which the check on legacyFile alone would miss.
    EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator());
    ASSERT_TRUE(store->get(service, account));
    const auto read = AccountSetup::readPendingKeys(location);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->masterKey, "master-text");

    PendingKeys replacement = sample;
    replacement.accountId = "acct-2";
    AccountSetup::savePendingKeys(replacement, location);
    // Both saves use the same service and account, so the second replaces the first instead of
    // adding an item.
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(AccountSetup::readPendingKeys(location)->accountId, "acct-2");
}

TEST_F(PendingKeysStorage, WhichRecordIsRead) {
    const std::string legacyText = json::prettyText(PendingKeys{"legacy", "m", "r", "p"}.toJson());
    struct Case {
        const char* name;
        std::optional<std::string> item;       // the store's item
        std::optional<std::string> legacy;     // the legacy file's text
        bool storeFails;
        std::optional<std::string> accountId;  // expected record, by account
    };
    // An item in the store decides the outcome even when it cannot be decoded: the result is then
    // empty, with no exception and no fallback to the file. The file counts when the store holds
    // nothing or fails to answer.
    const std::vector<Case> cases = {
        {"nothing anywhere", std::nullopt, std::nullopt, false, std::nullopt},
        {"store item wins over the file", json::compactText(sample.toJson()), legacyText, false, "acct-1"},
        {"file when the store holds nothing", std::nullopt, legacyText, false, "legacy"},
        {"file when the store cannot be read", std::nullopt, legacyText, true, "legacy"},
        {"undecodable item hides the file", std::string("{not json"), legacyText, false, std::nullopt},
        {"item lacking a field hides the file", std::string(R"({"accountId":"a"})"), legacyText, false, std::nullopt},
        {"undecodable file", std::nullopt, std::string("{\"accountId\": \"legacy\""), false, std::nullopt},
        {"empty file", std::nullopt, std::string(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure outlasts the case that set it, so it is lifted before the store is emptied and
        // filled again.
        store->failWith(std::nullopt);
        store->remove(service, account);
        fs::remove(location.legacyFile);
        if (c.item) store->set(service, account, *c.item);
        if (c.legacy) writeLegacy(*c.legacy);
        // Comes last so that the planting above still meets a working store.
        if (c.storeFails) store->failWith(CredentialStoreError::Reason::unavailable);

        const auto read = AccountSetup::readPendingKeys(location);
        EXPECT_EQ(read ? std::optional<std::string>(read->accountId) : std::nullopt, c.accountId);
    }
}

TEST_F(PendingKeysStorage, DeletingRemovesItemAndLegacyFileAndNeverFails) {
    AccountSetup::savePendingKeys(sample, location);
    writeLegacy(json::prettyText(sample.toJson()));
    AccountSetup::deletePendingKeys(location);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(fs::exists(location.legacyFile));
    EXPECT_EQ(AccountSetup::readPendingKeys(location), std::nullopt);

    // Nothing there, or a store that cannot be reached: still no failure, and the file goes.
    EXPECT_NO_THROW(AccountSetup::deletePendingKeys(location));
    writeLegacy("{}");
    // A failing store must not cut the deletion short before the file is removed, and the file's
    // content plays no part.
    store->failWith(CredentialStoreError::Reason::unavailable);
    EXPECT_NO_THROW(AccountSetup::deletePendingKeys(location));
    EXPECT_FALSE(fs::exists(location.legacyFile));
}

TEST_F(PendingKeysStorage, SavingIntoAnUnreachableStoreFailsWithoutWritingAFile) {
    for (auto reason : {CredentialStoreError::Reason::unavailable, CredentialStoreError::Reason::locked}) {
        store->failWith(reason);
        try {
            AccountSetup::savePendingKeys(sample, location);
            ADD_FAILURE() << "saved into a failing store";
        } catch (const CredentialStoreError& error) {
            EXPECT_EQ(error.reason(), reason);
            // The message must not carry the key text that could not be saved.
            EXPECT_EQ(std::string(error.what()).find("master-text"), std::string::npos);
        }
        // A failed save does not fall back to the legacy file.
        EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator());
    }
}

}  // namespace
}  // namespace vt

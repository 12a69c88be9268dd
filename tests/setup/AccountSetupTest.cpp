/*
 * Exercises account key set-up, unlocking and recovery key rotation against a local test service
 * and an in-memory credential store. The fixture gives each test a signed-in session without a
 * master key, an API client, and a location for pending keys made of a store item and a legacy
 * file. Tests put records or faults on the service, run a flow, then compare its result with the
 * service's record, the journal of requests and the pending keys left behind. Most tables share
 * one service across their cases, so the state is reset before each case. The last test runs one
 * set-up in a child process whose session bus cannot be reached.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/SecretServiceTests.h"
#include "framework/api/APIClient.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/crypto/setup/AccountSetup.h"
#include "framework/engine/EngineError.h"
#include "platform/log/Log.h"
#include "platform/secrets/MemoryCredentialStore.h"
#include "platform/secrets/SecretServiceStore.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::TestService;
using PendingKeys = AccountSetup::PendingKeys;
using CryptoCode = VTCrypto::CryptoError::Code;

// Every call draws a new number, so the folder and the store item of one test get different
// suffixes.
std::string uniqueSuffix() {
    std::random_device device;
    return std::to_string(::getpid()) + "-" + std::to_string(device());
}

// Bad text is reported without ending the test, and the caller gets empty bytes, so its own
// comparison usually fails as well.
Bytes decoded(const std::string& text) {
    std::optional<Bytes> bytes = bytesFromBase64URL(text);
    EXPECT_TRUE(bytes) << "not base64url";
    return bytes.value_or(Bytes{});
}

// The master key that the record on the service gives for this recovery key.
Bytes masterKeyOpenedBy(const KeysRecord& record, const std::string& recoveryText, const std::string& accountId) {
    // The account id must be the one used for wrapping: the same keys wrapped for another account
    // do not count as this account's. A recovery key that does not fit throws CryptoError.
    const VTCrypto::SymmetricKey key =
        VTCrypto::unwrapMasterKey(decoded(record.wrappedMasterKey), VTCrypto::parseRecoveryKey(recoveryText), accountId);
    return Bytes(key.bytes().begin(), key.bytes().end());
}

// Pending keys as a set-up makes them, for seeding the store or the legacy file.
PendingKeys makePending(const std::string& accountId) {
    // The values are positional: account id, master key, recovery key, private key. The recovery
    // key is kept in its formatted form, the other two keys as base64url of their raw bytes.
    return PendingKeys{accountId, base64URL(VTCrypto::randomKey().bytes()),
                       VTCrypto::formatRecoveryKey(VTCrypto::newRecoveryKey()),
                       base64URL(VTCrypto::newAccountKeyPair().rawRepresentation())};
}

// A key record that another device's set-up published, with keys this machine never saw.
KeysRecord foreignRecord(const std::string& accountId) {
    // Well formed throughout, but the recovery key is made inside the wrapping call and dropped,
    // and the master key ends with this function, so no test can open the record.
    const auto masterKey = VTCrypto::randomKey();
    const auto privateKey = VTCrypto::newAccountKeyPair();
    KeysRecord record;
    record.version = 0;
    record.wrappedMasterKey = base64URL(VTCrypto::wrapMasterKey(masterKey, VTCrypto::newRecoveryKey(), accountId));
    record.publicKey = base64URL(privateKey.publicKey().x963Representation());
    record.wrappedPrivateKey = base64URL(VTCrypto::wrapPrivateKey(privateKey, VTCrypto::subkeys(masterKey)));
    return record;
}

// Runs the operation and returns a copy of the E it threw, so the caller can look at the code,
// status or text. The other two outcomes have no E to return: they note a failure and leave by an
// exception, which ends the test.
template <typename E>
E thrown(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        // The foreign exception's text is noted before it goes on, so the report shows what was
        // thrown in place of E.
        ADD_FAILURE() << "failed with another error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "did not fail";
    throw std::logic_error("did not fail");
}

// A credential store that notes, at every save, how many key records the service had been sent.
class WatchingStore final : public CredentialStore {
public:
    // Wraps the real store and forwards every call. The count comes from a callback, so the store
    // needs to know nothing about the service.
    WatchingStore(std::shared_ptr<CredentialStore> inner, std::function<std::size_t()> sentSoFar)
        : inner_(std::move(inner)), sentSoFar_(std::move(sentSoFar)) {}
    void set(const std::string& service, const std::string& account, const std::string& secret) override {
        // Taken before the save itself. One entry is added per set(), so a list of exactly {0}
        // means a single save with nothing sent before it.
        sentAtSave.push_back(sentSoFar_());
        inner_->set(service, account, secret);
    }
    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        return inner_->get(service, account);
    }
    void remove(const std::string& service, const std::string& account) override { inner_->remove(service, account); }

    std::vector<std::size_t> sentAtSave;

private:
    std::shared_ptr<CredentialStore> inner_;
    std::function<std::size_t()> sentSoFar_;
};

// Holds the service, client, store and session that every flow here works on. Tests may swap
// pending.store, and the helpers and TearDown follow because they use pending as it then stands.
class AccountSetupFlows : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("vt-setup-" + uniqueSuffix());
        fs::create_directories(folder);
        // The item's service name is the production one, so the random account part is what keeps
        // a test on a real Secret Service away from a user's own pending keys.
        pending = {store, folder / "pending-keys.json", std::string(AccountSetup::pendingKeysService),
                   "test-" + uniqueSuffix()};
        // This session has no master key. Tests rely on that when they clear the key from a
        // returned session and expect it to equal this one.
        session = testing::signedInSession(service, std::nullopt, 1700000000000, "Test Machine");
    }

    void TearDown() override {
        // Removes what a failed test left in whichever store pending now names, which may be the
        // desktop's own and not just memory.
        AccountSetup::deletePendingKeys(pending);
        fs::remove_all(folder);
    }

    std::optional<PendingKeys> storedPending() const { return AccountSetup::readPendingKeys(pending); }

    // Counts every upload the service noted since the journal was last cleared, refused ones too:
    // a PUT answered with 409 is in the list.
    std::vector<testing::JournalEntry> keyPuts() const { return service.requests("PUT", "/v1/keys"); }

    void writeLegacyFile(const PendingKeys& keys) {
        // The temporary stream closes the file at the end of this statement, so the permissions
        // are then set on a finished file.
        std::ofstream(pending.legacyFile) << json::prettyText(keys.toJson());
        ::chmod(pending.legacyFile.c_str(), 0600);
    }

    // Every secret a flow handled must stay out of the log.
    void expectNotLogged(const std::vector<std::string>& secrets) const {
        const std::string text = logs.text();
        for (const auto& secret : secrets) {
            // An empty string is found at position 0 of every text, so searching for one would
            // report a leak that is not there.
            if (!secret.empty()) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "a key reached the log";
            }
        }
    }

    // Declared first, so it is built before the service and the client and destroyed after them.
    LogCapture logs;
    TestService service;
    // Reads the address and token from service, so it must stay declared after it: members are
    // initialised in order of declaration.
    APIClient api{service.baseURL(), service.token()};
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    fs::path folder;
    AccountSetup::PendingKeysLocation pending;
    StoredSession session;
};

TEST_F(AccountSetupFlows, NewAccountPublishesKeysThatOnlyItsRecoveryKeyOpens) {
    // The wrapper writes through to the same memory store, so store->size() further down still
    // sees what the flow saved and deleted.
    auto watching = std::make_shared<WatchingStore>(store, [&] { return keyPuts().size(); });
    pending.store = watching;
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    // The keys were kept safe once, before anything was sent.
    EXPECT_EQ(watching->sentAtSave, std::vector<std::size_t>{0});

    // The session comes back unchanged but for its master key.
    ASSERT_TRUE(made.session.masterKey);
    // With the key cleared the whole session is compared at once, so a change to any other
    // compared field is caught too.
    StoredSession withoutKey = made.session;
    withoutKey.masterKey.reset();
    EXPECT_EQ(withoutKey, session);
    const Bytes masterKey = decoded(*made.session.masterKey);
    EXPECT_EQ(masterKey.size(), 32u);

    ASSERT_EQ(made.recoveryKey.size(), 39u);
    // Parsing and formatting again gives back the same text, so the key was already handed out in
    // its canonical form.
    EXPECT_EQ(VTCrypto::formatRecoveryKey(VTCrypto::parseRecoveryKey(made.recoveryKey)), made.recoveryKey);

    const std::optional<KeysRecord> record = service.keys();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, 0);
    // Unpadded base64url carries 6 bits per character: 80 characters are 60 bytes, a 32-byte key
    // and 28 bytes added by the wrapping. The 87 of the public key are 65 bytes, the X9.63 marker
    // byte and two coordinates of 32.
    EXPECT_EQ(record->wrappedMasterKey.size(), 80u);
    EXPECT_EQ(record->publicKey.size(), 87u);
    EXPECT_EQ(record->wrappedPrivateKey.size(), 80u);
    EXPECT_EQ(masterKeyOpenedBy(*record, made.recoveryKey, session.accountId), masterKey);
    // A fresh recovery key is well formed, so this failure comes from the unwrapping and not from
    // parsing.
    EXPECT_EQ(thrown<VTCrypto::CryptoError>([&] {
                  (void)VTCrypto::unwrapMasterKey(decoded(record->wrappedMasterKey), VTCrypto::newRecoveryKey(),
                                                  session.accountId);
              }).code(),
              CryptoCode::badRecoveryKey);

    // The private key opens with the new session's key ring and matches the published half.
    const std::optional<KeyRing> ring = KeyRing::fromSession(made.session);
    ASSERT_TRUE(ring);
    // Ties the chain together: the session's master key gives the subkeys, these open the private
    // key, and its public half must equal the published one.
    const auto privateKey = VTCrypto::unwrapPrivateKey(decoded(record->wrappedPrivateKey), ring->subkeys());
    EXPECT_EQ(privateKey.publicKey().x963Representation(), decoded(record->publicKey));

    // One whole record sent; the pending keys are gone once the service has it.
    const auto puts = keyPuts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].json(), record->toJson());
    EXPECT_EQ(storedPending(), std::nullopt);
    // The store held only the pending keys, so zero shows that the item itself is gone and not
    // merely unreadable.
    EXPECT_EQ(store->size(), 0u);
    expectNotLogged({*made.session.masterKey, made.recoveryKey, base64URL(privateKey.rawRepresentation())});
}

TEST_F(AccountSetupFlows, SecondMachineUnlocksWithTheRecoveryKeyAsTyped) {
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    std::string sloppy;  // lower case, no dashes, a line break in the middle
    for (char c : made.recoveryKey) {
        if (c != '-') sloppy += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The length passes 16 exactly once, since symbols are added one at a time: the 16th
        // symbol triggers the break, the two added characters make it 18, and the condition is not
        // met again.
        if (sloppy.size() == 16) sloppy += "\n ";
    }
    for (const std::string& typed : {made.recoveryKey, sloppy}) {
        SCOPED_TRACE(typed);
        // session never received the master key, so it can play the second machine; unlock()
        // returns a new session with the key filled in.
        const StoredSession unlocked = AccountSetup::unlock(session, typed, api);
        EXPECT_EQ(unlocked.masterKey, made.session.masterKey);
        StoredSession withoutKey = unlocked;
        withoutKey.masterKey.reset();
        EXPECT_EQ(withoutKey, session);
    }
    expectNotLogged({*made.session.masterKey, made.recoveryKey});
}

TEST_F(AccountSetupFlows, UnlockFailures) {
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    std::string oneWrongSymbol = made.recoveryKey;
    // Always a real change and always a legal symbol: A becomes B, everything else becomes A. The
    // text must still parse, because this case expects the service to be asked.
    oneWrongSymbol[0] = oneWrongSymbol[0] == 'A' ? 'B' : 'A';

    // check receives the unlock call as a function, runs it and examines how it failed.
    // asksService tells whether the flow may get as far as fetching the record.
    struct Case {
        const char* name;
        std::string typed;
        std::function<void()> arrange;
        bool asksService;
        std::function<void(const std::function<void()>&)> check;
    };
    const auto badRecoveryKey = [](const std::function<void()>& run) {
        EXPECT_EQ(thrown<VTCrypto::CryptoError>(run).code(), CryptoCode::badRecoveryKey);
    };
    const auto noKeys = [](const std::function<void()>& run) {
        const EngineError error = thrown<EngineError>(run);
        EXPECT_EQ(error.kind(), EngineError::Kind::integrity);
        EXPECT_EQ(error.payload(), AccountSetup::noKeysText);
    };
    // The 38-character key and the one starting with "U" are refused by the format alone, without
    // a request. The remaining cases fetch the record first, and a missing or undecodable one
    // gives the same integrity error.
    const std::vector<Case> cases = {
        {"one wrong symbol", oneWrongSymbol, [] {}, true, badRecoveryKey},
        {"another account's recovery key", VTCrypto::formatRecoveryKey(VTCrypto::newRecoveryKey()), [] {}, true,
         badRecoveryKey},
        {"too short, refused before asking", made.recoveryKey.substr(0, 38), [] {}, false, badRecoveryKey},
        {"a symbol outside the alphabet", "U" + made.recoveryKey.substr(1), [] {}, false, badRecoveryKey},
        {"no key record", made.recoveryKey, [&] { service.setKeys(std::nullopt); }, true, noKeys},
        {"unreadable wrapped master key", made.recoveryKey,
         [&] {
             KeysRecord damaged = *service.keys();
             damaged.wrappedMasterKey = "not base64url!";
             service.setKeys(damaged);
         },
         true, noKeys},
        {"service failure passed through", made.recoveryKey,
         [&] { service.addFault("GET", "/v1/keys", Fault::error(500, "server_error", "Broken.")); }, true,
         [](const std::function<void()>& run) { EXPECT_EQ(thrown<APIError>(run).status(), 500); }},
    };
    const std::optional<KeysRecord> original = service.keys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Record, faults and journal are reset before arrange, since a case may have removed or
        // damaged the record. Clearing the journal also drops the upload of the set-up, so the
        // count below belongs to this case alone.
        service.setKeys(original);
        service.clearFaults();
        service.clearJournal();
        c.arrange();
        c.check([&] { (void)AccountSetup::unlock(session, c.typed, api); });
        // Exactly one request, also for the 500 answer: the flow does not ask again by itself.
        EXPECT_EQ(service.requests("GET", "/v1/keys").size(), c.asksService ? 1u : 0u);
    }
}

TEST_F(AccountSetupFlows, RotationReplacesOnlyTheEscrow) {
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    KeysRecord before = *service.keys();
    before.version = 3;  // whatever the service holds is carried over
    service.setKeys(before);

    // Rotation takes the session that holds the master key, because it wraps that same key anew
    // under the new recovery key.
    const std::string rotated = AccountSetup::rotateRecoveryKey(made.session, api);
    EXPECT_NE(rotated, made.recoveryKey);
    EXPECT_EQ(rotated.size(), 39u);

    const KeysRecord after = *service.keys();
    EXPECT_EQ(after.version, 3);
    EXPECT_EQ(after.publicKey, before.publicKey);
    EXPECT_EQ(after.wrappedPrivateKey, before.wrappedPrivateKey);
    // The wrapped master key is the only field that may differ. The key pair stays, so nothing
    // tied to the account's public key changes.
    EXPECT_NE(after.wrappedMasterKey, before.wrappedMasterKey);

    // Both directions matter: the new recovery key leads to the unchanged master key, and the old
    // one no longer opens the record.
    EXPECT_EQ(AccountSetup::unlock(session, rotated, api).masterKey, made.session.masterKey);
    EXPECT_EQ(thrown<VTCrypto::CryptoError>([&] { (void)AccountSetup::unlock(session, made.recoveryKey, api); }).code(),
              CryptoCode::badRecoveryKey);
    expectNotLogged({*made.session.masterKey, made.recoveryKey, rotated});
}

TEST_F(AccountSetupFlows, RotationFailures) {
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    const KeysRecord original = *service.keys();

    // Changes only the master key of a working session, so each failure below comes from that key
    // and from nothing else.
    const auto withKey = [&](std::optional<std::string> masterKey) {
        StoredSession changed = made.session;
        changed.masterKey = std::move(masterKey);
        return changed;
    };
    // Builds a check for the table. Without a text only the kind is compared. The text is held as
    // a view, so what is passed in must outlive the table, as the constants of AccountSetup do.
    const auto engineError = [](EngineError::Kind kind, std::optional<std::string_view> text) {
        return [kind, text](const std::function<void()>& run) {
            const EngineError error = thrown<EngineError>(run);
            EXPECT_EQ(error.kind(), kind);
            if (text) {
                EXPECT_EQ(error.payload(), *text);
            }
        };
    };
    const auto apiStatus = [](std::int64_t status) {
        return [status](const std::function<void()>& run) { EXPECT_EQ(thrown<APIError>(run).status(), status); };
    };
    struct Case {
        const char* name;
        StoredSession session;
        std::function<void()> arrange;
        std::function<void(const std::function<void()>&)> check;
        // 0 means the flow must stop before its upload; 1 means the upload was sent and the
        // service's refusal came back.
        std::size_t puts;  // key records sent
    };
    // A missing, undecodable or 31-byte master key makes the session count as locked. A key of the
    // right length that does not belong to the record gets past that and is stopped by the
    // comparison with the record, still before any upload.
    const std::vector<Case> cases = {
        {"locked session", withKey(std::nullopt), [] {}, engineError(EngineError::Kind::locked, std::nullopt), 0},
        {"master key not base64url", withKey("***"), [] {}, engineError(EngineError::Kind::locked, std::nullopt), 0},
        {"master key of 31 bytes", withKey(base64URL(Bytes(31, 7))), [] {},
         engineError(EngineError::Kind::locked, std::nullopt), 0},
        {"no key record", made.session, [&] { service.setKeys(std::nullopt); },
         engineError(EngineError::Kind::integrity, AccountSetup::noKeysText), 0},
        // A wrong key on this machine must never become the account's escrow.
        {"another master key on this machine", withKey(base64URL(VTCrypto::randomKey().bytes())), [] {},
         engineError(EngineError::Kind::integrity, AccountSetup::wrongLocalKeyText), 0},
        {"record replaced by another device", made.session, [&] { service.setKeys(foreignRecord(session.accountId)); },
         engineError(EngineError::Kind::integrity, AccountSetup::wrongLocalKeyText), 0},
        {"fetch failure passed through", made.session,
         [&] { service.addFault("GET", "/v1/keys", Fault::error(503, "unavailable", "Later.")); }, apiStatus(503), 0},
        {"conflict passed through", made.session,
         [&] { service.addFault("PUT", "/v1/keys", Fault::error(409, "conflict", "Changed.")); }, apiStatus(409), 1},
        {"refusal passed through", made.session,
         [&] { service.addFault("PUT", "/v1/keys", Fault::error(403, "forbidden", "No.")); }, apiStatus(403), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setKeys(original);
        service.clearFaults();
        service.clearJournal();
        c.arrange();
        // Read after arrange, because arrange may itself replace or remove the record; only
        // changes made by the rotation should count.
        const std::optional<KeysRecord> before = service.keys();
        c.check([&] { (void)AccountSetup::rotateRecoveryKey(c.session, api); });
        EXPECT_EQ(keyPuts().size(), c.puts);
        if (c.puts == 0) {
            // A missing record becomes JSON null on both sides, so a record that was absent before
            // must also be absent afterwards.
            EXPECT_EQ(service.keys() ? service.keys()->toJson() : json::Json(), before ? before->toJson() : json::Json());
        }
    }
    // After all that, the original recovery key still opens the account.
    service.setKeys(original);
    EXPECT_EQ(AccountSetup::unlock(session, made.recoveryKey, api).masterKey, made.session.masterKey);
}

// A rotation whose answer is lost after the service stored it still hands back the new key:
// the old one no longer opens the account, so a reported failure would leave the user holding a
// worthless recovery key.
TEST_F(AccountSetupFlows, RotationWhoseAnswerIsLost) {
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    const KeysRecord original = *service.keys();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool returnsKey;  // otherwise fails, and the old recovery key must still be the one in place
    };
    // A cut-off answer comes after the service has stored the record, a dropped connection before.
    // The trailing 0 keeps a fault in force until clearFaults(), so a repeated request meets it as
    // well.
    const std::vector<Case> cases = {
        {"stored, then the answer cut off", [&] { service.addFault("PUT", "/v1/keys", Fault::cutOff()); }, true},
        {"never arrived", [&] { service.addFault("PUT", "/v1/keys", Fault::dropConnection(), 0); }, false},
        {"server error before storing",
         [&] { service.addFault("PUT", "/v1/keys", Fault::error(500, "server_error", "Broken.")); }, false},
        {"stored, answer cut off, and the look afterwards fails",
         [&] {
             service.addFault("PUT", "/v1/keys", Fault::cutOff());
             service.addFault("GET", "/v1/keys", Fault::error(503, "unavailable", "Later."), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setKeys(original);
        service.clearFaults();
        c.arrange();
        std::optional<std::string> rotated;
        try {
            // An Error leaves rotated empty, so the test below needs only to ask whether a key
            // came back, whatever kind of failure it was.
            rotated = AccountSetup::rotateRecoveryKey(made.session, api);
        } catch (const Error&) {
        }
        // Lifted before the checks, as unlock() fetches the record itself and would run into the
        // lasting GET fault of the last case.
        service.clearFaults();
        EXPECT_EQ(rotated.has_value(), c.returnsKey);
        if (rotated) {
            EXPECT_EQ(AccountSetup::unlock(session, *rotated, api).masterKey, made.session.masterKey);
        } else if (service.keys()->wrappedMasterKey == original.wrappedMasterKey) {
            // Tried only while the original record is in place. In the last case the upload was
            // stored before its answer was cut off, so the old recovery key can no longer open the
            // account and there is nothing to compare.
            EXPECT_EQ(AccountSetup::unlock(session, made.recoveryKey, api).masterKey, made.session.masterKey);
        }
    }
}

TEST_F(AccountSetupFlows, LostAnswerIsRetriedWithoutLockingTheAccountOut) {
    // The service stores the record, then the connection ends before the answer is complete.
    service.addFault("PUT", "/v1/keys", Fault::cutOff());
    // The fault acts once, so this first attempt fails and the retry below gets a whole answer.
    EXPECT_THROW(AccountSetup::createKeys(session, api, pending), Error);
    // Shows the difficult state this test is about: the caller saw a failure, yet the service has
    // the keys.
    ASSERT_TRUE(service.keys());
    const std::optional<PendingKeys> kept = storedPending();
    ASSERT_TRUE(kept);

    // The retry sends the same keys; the service says the account has keys already, and the
    // record there is provably this set-up's.
    const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
    EXPECT_EQ(made.recoveryKey, kept->recoveryKey);
    EXPECT_EQ(made.session.masterKey, kept->masterKey);
    EXPECT_EQ(storedPending(), std::nullopt);
    const auto puts = keyPuts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].status, 409);
    // One fetch over both attempts: the retry looks at the record to find out whose keys caused
    // the 409.
    EXPECT_EQ(service.requests("GET", "/v1/keys").size(), 1u);

    // Another machine gets in with the recovery key the user was shown.
    EXPECT_EQ(AccountSetup::unlock(session, made.recoveryKey, api).masterKey, made.session.masterKey);
    expectNotLogged({*made.session.masterKey, made.recoveryKey});
}

TEST_F(AccountSetupFlows, ConflictWithKeysNotMadeHere) {
    // The service's own refusal must reach the caller unchanged when the record cannot be shown to
    // be this set-up's, even if it cannot be decoded.
    const auto conflict = [](const std::function<void()>& run) {
        const APIError error = thrown<APIError>(run);
        EXPECT_TRUE(error.isConflict());
        EXPECT_EQ(error.status(), 409);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(const std::function<void()>&)> check;
    };
    const std::vector<Case> cases = {
        {"another device's keys", [&] { service.setKeys(foreignRecord(session.accountId)); }, conflict},
        {"our keys under another account id",
         [&] {
             // Same recovery key and master key, wrapped for another account: not this set-up's.
             const PendingKeys mine = *storedPending();
             // Only the wrapped master key is replaced. The recovery key and master key are the
             // pending ones, so the account id used in the wrapping is what must make the
             // comparison fail.
             KeysRecord record = foreignRecord(session.accountId);
             record.wrappedMasterKey = base64URL(VTCrypto::wrapMasterKey(
                 VTCrypto::SymmetricKey(decoded(mine.masterKey)), VTCrypto::parseRecoveryKey(mine.recoveryKey),
                 "someone-else"));
             service.setKeys(record);
         },
         conflict},
        {"unreadable record on the service",
         [&] {
             KeysRecord record = foreignRecord(session.accountId);
             record.wrappedMasterKey = "%%%";
             service.setKeys(record);
         },
         conflict},
        {"fetching the record fails",
         [&] {
             // A foreign record is installed first so that the upload meets a conflict. The lookup
             // after it then fails, and its 500 is reported in place of the 409.
             service.setKeys(foreignRecord(session.accountId));
             service.addFault("GET", "/v1/keys", Fault::error(500, "server_error", "Broken."));
         },
         [](const std::function<void()>& run) { EXPECT_EQ(thrown<APIError>(run).status(), 500); }},
    };
    // Pending keys exist from the start, so the conflict check knows which keys are ours.
    AccountSetup::savePendingKeys(makePending(session.accountId), pending);
    // The pending keys are saved once, before the loop, and every case depends on the failed
    // attempt before it having kept them. No reset of the record is needed, as each arrange
    // installs its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearFaults();
        c.arrange();
        const KeysRecord onService = *service.keys();
        c.check([&] { (void)AccountSetup::createKeys(session, api, pending); });
        // The other keys stay, and ours are kept for a later attempt.
        EXPECT_EQ(service.keys()->toJson(), onService.toJson());
        // Keeping them matters because they are the only proof that a record on the service could
        // be this set-up's.
        EXPECT_TRUE(storedPending());
    }
}

TEST_F(AccountSetupFlows, WhichPendingKeysAreReused) {
    const PendingKeys valid = makePending(session.accountId);
    // Changes one field of otherwise valid keys and returns the text as stored, so a rejected item
    // is rejected for that field.
    const auto with = [&](std::function<void(PendingKeys&)> change) {
        PendingKeys keys = valid;
        change(keys);
        return json::compactText(keys.toJson());
    };
    std::string lowerRecovery;
    for (char c : valid.recoveryKey) {
        if (c != '-') lowerRecovery += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Case {
        const char* name;
        std::string item;
        bool reused;
    };
    // The lengths of 16 and 33 bytes lie on both sides of the required 32 for the master key. A
    // recovery key in lower case without dashes is still accepted, since it parses to the same
    // key.
    const std::vector<Case> cases = {
        {"valid", json::compactText(valid.toJson()), true},
        {"recovery key typed loosely", with([&](PendingKeys& k) { k.recoveryKey = lowerRecovery; }), true},
        {"another account", with([](PendingKeys& k) { k.accountId = "someone-else"; }), false},
        // A master key of another length would lock every device out of the account.
        {"master key of 16 bytes", with([](PendingKeys& k) { k.masterKey = base64URL(Bytes(16, 1)); }), false},
        {"master key of 33 bytes", with([](PendingKeys& k) { k.masterKey = base64URL(Bytes(33, 1)); }), false},
        {"master key not base64url", with([](PendingKeys& k) { k.masterKey = "!!"; }), false},
        {"recovery key malformed", with([](PendingKeys& k) { k.recoveryKey = "ABCD"; }), false},
        {"private key not base64url", with([](PendingKeys& k) { k.privateKey = "!!"; }), false},
        {"private key of zero", with([](PendingKeys& k) { k.privateKey = base64URL(Bytes(32, 0)); }), false},
        {"private key too short", with([](PendingKeys& k) { k.privateKey = base64URL(Bytes(31, 5)); }), false},
        {"not a record", "{\"accountId\":\"x\"}", false},
        {"not JSON", "pending", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setKeys(std::nullopt);
        service.clearJournal();
        // Written directly to the store and not through savePendingKeys(), so text that is no
        // valid record can be placed there too.
        store->set(pending.itemService, pending.itemAccount, c.item);

        // A first attempt that fails shows what was kept for the next one.
        service.addFault("PUT", "/v1/keys", Fault::error(500, "server_error", "Broken."));
        // The fault is used up by this upload, so the second createKeys() further down can succeed
        // without clearing anything.
        EXPECT_THROW(AccountSetup::createKeys(session, api, pending), APIError);
        const std::optional<PendingKeys> kept = storedPending();
        ASSERT_TRUE(kept);
        // Also holds for the rejected items: by now they have been replaced by new keys made for
        // this account.
        EXPECT_EQ(kept->accountId, session.accountId);
        if (c.reused) {
            // The exact text is compared. For the loosely typed recovery key, saving again in
            // canonical form would change it and be noticed.
            EXPECT_EQ(store->get(pending.itemService, pending.itemAccount), c.item) << "reused keys are not saved again";
        }

        const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
        // Works in both directions: a usable item must give the same master key, an unusable one
        // must not let its key through.
        EXPECT_EQ(made.session.masterKey == valid.masterKey, c.reused);
        if (c.reused) {
            EXPECT_EQ(made.recoveryKey, valid.recoveryKey) << "returned in the canonical form";
        }
        // Whether the keys were reused or new, the recovery key handed to the user must open what
        // the service now holds.
        EXPECT_EQ(masterKeyOpenedBy(*service.keys(), made.recoveryKey, session.accountId),
                  decoded(*made.session.masterKey));
        EXPECT_EQ(storedPending(), std::nullopt);
    }
}

TEST_F(AccountSetupFlows, LegacyPendingKeysFileIsReadAndRemoved) {
    struct Case {
        const char* name;
        std::string accountId;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"same account", session.accountId, true},
        {"another account", "someone-else", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setKeys(std::nullopt);
        // Written anew for each case, because a successful set-up deletes the file at the end of
        // the case before.
        const PendingKeys legacy = makePending(c.accountId);
        writeLegacyFile(legacy);

        service.addFault("PUT", "/v1/keys", Fault::error(503, "unavailable", "Later."));
        EXPECT_THROW(AccountSetup::createKeys(session, api, pending), APIError);
        EXPECT_TRUE(fs::exists(pending.legacyFile)) << "kept until the service has the keys";
        // The reused keys are not copied into the store. For another account's file new keys are
        // made and saved, so for a while the store item and the file exist side by side.
        EXPECT_EQ(store->size(), c.reused ? 0u : 1u) << "new keys go to the store, reused ones stay where they are";

        const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
        EXPECT_EQ(made.session.masterKey == legacy.masterKey, c.reused);
        // Goes for both cases: a legacy file of another account is deleted as well once the set-up
        // succeeds.
        EXPECT_FALSE(fs::exists(pending.legacyFile));
        EXPECT_EQ(store->size(), 0u);
    }
}

TEST_F(AccountSetupFlows, NoCredentialStoreMeansAClearErrorAndNothingSentOrWritten) {
    for (auto reason : {CredentialStoreError::Reason::unavailable, CredentialStoreError::Reason::locked}) {
        // The failure stays in force through the whole attempt, so reading and saving the pending
        // keys both meet it.
        store->failWith(reason);
        const CredentialStoreError error =
            thrown<CredentialStoreError>([&] { (void)AccountSetup::createKeys(session, api, pending); });
        EXPECT_EQ(error.reason(), reason);
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // Checked after both reasons: neither attempt may have sent a single request, because keys
    // that could not be kept must not be published.
    EXPECT_TRUE(service.journal().empty());
    EXPECT_FALSE(service.keys());
    // A directory iterator equals the default one only at its end, so this holds just when the
    // folder is empty.
    EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator()) << "no file in place of the store";
}

// A failed upload keeps the pending keys, and the next attempt sends the very same keys: in the
// in-memory store and, when the session has one, in a real Secret Service.
TEST_F(AccountSetupFlows, PendingKeysSurviveAFailedUploadAndAreReused) {
    // The memory store is always tried. The real one joins when it can be reached; in CI its
    // absence is a failure, elsewhere the test goes on with memory alone.
    std::vector<std::pair<const char*, std::shared_ptr<CredentialStore>>> backends = {{"memory", store}};
    if (testing::secretServiceAvailable()) {
        backends.emplace_back("Secret Service", CredentialStore::system());
    } else if (testing::runningInCI()) {
        ADD_FAILURE() << testing::noSecretServiceText;
    }

    struct Case {
        const char* name;
        Fault fault;
        std::function<void(const std::function<void()>&)> check;
    };
    const std::vector<Case> cases = {
        {"server error", Fault::error(500, "server_error", "Broken."),
         [](const std::function<void()>& run) { EXPECT_EQ(thrown<APIError>(run).status(), 500); }},
        {"connection dropped before an answer", Fault::dropConnection(),
         [](const std::function<void()>& run) { EXPECT_THROW(run(), Error); }},
    };
    for (const auto& [backend, backendStore] : backends) {
        // The helpers read through pending, so this one assignment moves the flow, storedPending()
        // and the clean-up to the other backend.
        pending.store = backendStore;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(backend) + ": " + c.name);
            service.setKeys(std::nullopt);
            service.clearJournal();
            // Every attempt fails until the faults are cleared: the transport may itself try a
            // request again on a fresh connection when a reused one closes without an answer.
            service.addFault("PUT", "/v1/keys", c.fault, 0);
            c.check([&] { (void)AccountSetup::createKeys(session, api, pending); });
            // The fault was added with count 0 and would otherwise also hit the second attempt,
            // which has to succeed.
            service.clearFaults();
            // Neither of these faults stores the record, unlike a cut-off answer, so the next
            // upload meets an account without keys and no conflict.
            EXPECT_FALSE(service.keys());
            const std::optional<PendingKeys> kept = storedPending();
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->accountId, session.accountId);

            const AccountSetup::NewKeys made = AccountSetup::createKeys(session, api, pending);
            EXPECT_EQ(made.recoveryKey, kept->recoveryKey);
            EXPECT_EQ(made.session.masterKey, kept->masterKey);

            // Both attempts sent the same master key, recovery key and key pair.
            const auto puts = keyPuts();
            // At least two and not exactly two, since the transport may have repeated the failed
            // upload by itself.
            ASSERT_GE(puts.size(), 2u);
            // Built from the pending master key; its subkeys open the wrapped private key of every
            // upload below.
            const KeyRing ring(VTCrypto::SymmetricKey(decoded(kept->masterKey)));
            for (const auto& put : puts) {
                const KeysRecord sent = KeysRecord::fromJson(put.json());
                // The uploads are compared by what they open to, not by their wrapped text, so the
                // check needs no assumption that wrapping the same key twice gives equal text.
                EXPECT_EQ(masterKeyOpenedBy(sent, kept->recoveryKey, session.accountId), decoded(kept->masterKey));
                EXPECT_EQ(VTCrypto::unwrapPrivateKey(decoded(sent.wrappedPrivateKey), ring.subkeys()).rawRepresentation(),
                          decoded(kept->privateKey));
                EXPECT_EQ(sent.publicKey, puts[0].json()["publicKey"].get<std::string>());
            }
            EXPECT_EQ(storedPending(), std::nullopt);
        }
    }
}

// --- The real Secret Service out of reach -------------------------------------------------------
//
// A process connects to its session bus once, so this runs the test program again as a child
// whose session bus address leads nowhere; the child runs one set-up and exits before the test
// framework starts.

constexpr const char* childFlag = "VT_SETUP_UNREACHABLE_CHILD";

// Runs before main. An ordinary run leaves at once with false; with the flag set the process
// performs one set-up and ends in _Exit. The result starts as 1 and only the expected error clears
// it, so every unforeseen path counts as a failure.
[[maybe_unused]] const bool childMode = [] {
    if (!std::getenv(childFlag)) return false;
    int wrong = 1;
    try {
        StoredSession session;
        // getenv returns null for an unset name, and a string cannot be made from null, so the
        // parent must set all four VT_SETUP_CHILD variables together with the flag.
        session.serverURL = std::getenv("VT_SETUP_CHILD_SERVER");
        session.token = std::getenv("VT_SETUP_CHILD_TOKEN");
        session.accountId = std::getenv("VT_SETUP_CHILD_ACCOUNT");
        const fs::path folder = std::getenv("VT_SETUP_CHILD_FOLDER");
        const APIClient api(session.serverURL, session.token);
        // Uses the real Secret Service client and the production item names, which is why the
        // parent must give this process a bus address that leads nowhere.
        AccountSetup::PendingKeysLocation location{std::make_shared<SecretServiceStore>(), folder / "pending-keys.json",
                                                   std::string(AccountSetup::pendingKeysService),
                                                   std::string(AccountSetup::pendingKeysAccount)};
        (void)AccountSetup::createKeys(session, api, location);
        std::printf("set-up succeeded without a credential store\n");
    } catch (const CredentialStoreError& error) {
        std::printf("%s (%s)\n", error.what(), error.detail().c_str());
        // Another reason, such as locked, still leaves the result at 1, although it is printed in
        // the same way.
        if (error.reason() == CredentialStoreError::Reason::unavailable) wrong = 0;
    } catch (const std::exception& error) {
        std::printf("failed with another error: %s\n", error.what());
    }
    std::printf("child-ran-set-up\n");
    // Needed because _Exit drops unflushed output, and the parent looks for the line printed just
    // above.
    std::fflush(stdout);
    std::_Exit(wrong);
}();


TEST_F(AccountSetupFlows, UnreachableSecretServiceFailsClearlyAndWritesNoFile) {
    // Placed inside folder, so the search at the end covers the child's home and data directories
    // as well as the place of the legacy file.
    const fs::path home = folder / "home";
    fs::create_directories(home);
    // The child gets the address and token of this test's own service, so any request it sent
    // would show up in the journal checked below.
    std::vector<std::string> env = {
        std::string(childFlag) + "=1",
        "VT_SETUP_CHILD_SERVER=" + session.serverURL,
        "VT_SETUP_CHILD_TOKEN=" + session.token,
        "VT_SETUP_CHILD_ACCOUNT=" + session.accountId,
        "VT_SETUP_CHILD_FOLDER=" + folder.string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string(),
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
        "PATH=/usr/bin:/bin",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    // Returns the child's exit status and output; the checks below read both, and by then the
    // child has finished writing files.
    const testing::ChildResult child = testing::runSelf(env);
    EXPECT_EQ(child.status, 0) << child.output;
    // Tells a child that went through the set-up from one that ended with status 0 for some other
    // reason.
    EXPECT_NE(child.output.find("child-ran-set-up"), std::string::npos) << child.output;
    EXPECT_TRUE(service.journal().empty()) << "nothing may reach the service before the keys are kept safe";
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    // Comparing with an empty list, not just its size, makes a failure print the paths of the
    // stray files.
    EXPECT_EQ(files, std::vector<std::string>{});
}

}  // namespace
}  // namespace vt

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/api/records/RecordFields.h"
#include "framework/store/StoredSession.h"
#include "platform/json/Json.h"
#include "platform/secrets/CredentialStore.h"

namespace vt {

class APIClient;

// The account-level key flows of the companion app: creating the account's keys at the first
// sign-in, unlocking another machine with the recovery key, and replacing the recovery key.
// Each runs on the caller's thread and blocks only on the service calls.
//
// Set-up survives a lost answer: the keys made for an account are kept as pending keys in the
// system's secure credential store until the service has accepted them, a retried set-up sends
// the same keys again, and a conflict answer counts as success when the record already on the
// service provably holds this set-up's master key.
class AccountSetup {
public:
    AccountSetup() = delete;

    struct NewKeys {
        // The given session with masterKey set (base64url of the 32-byte master key).
        StoredSession session;
        // The recovery key's text form, to be shown to the user once.
        std::string recoveryKey;
    };

    // The keys of a set-up that the service has not yet confirmed.
    struct PendingKeys {
        std::string accountId;
        std::string masterKey;    // base64url of the 32 raw bytes
        std::string recoveryKey;  // the recovery key's text form
        std::string privateKey;   // base64url of the 32-byte P-256 private scalar

        static constexpr auto fields() {
            return records::fieldList(records::field("accountId", &PendingKeys::accountId),
                                      records::field("masterKey", &PendingKeys::masterKey),
                                      records::field("recoveryKey", &PendingKeys::recoveryKey),
                                      records::field("privateKey", &PendingKeys::privateKey));
        }

        // Strict: a field missing or not text throws json::DecodeError; unknown keys are ignored.
        static PendingKeys fromJson(const json::Json& value);
        json::Json toJson() const;
    };

    // The identity of the credential-store item that holds the pending keys.
    static constexpr std::string_view pendingKeysService = "app.vantrel.account-setup";
    static constexpr std::string_view pendingKeysAccount = "pending-keys";

    // Where the pending keys live: one item of the credential store, and the file that earlier
    // versions wrote in the shared data folder, which is still read but never written.
    struct PendingKeysLocation {
        std::shared_ptr<CredentialStore> store;
        std::filesystem::path legacyFile;
        std::string itemService = std::string(pendingKeysService);
        std::string itemAccount = std::string(pendingKeysAccount);

        // The system's credential store and "pending-keys.json" in the shared data folder.
        static PendingKeysLocation standard();
    };

    // Makes (or reuses the pending) master key, recovery key and account key pair, publishes
    // the account's key record and returns the unlocked session with the recovery-key text.
    static NewKeys createKeys(const StoredSession& session, const APIClient& api,
                              const PendingKeysLocation& pending = PendingKeysLocation::standard());

    // Opens the account's master key with the recovery key the user typed; nothing is saved.
    static StoredSession unlock(const StoredSession& session, std::string_view recoveryKey, const APIClient& api);

    // Wraps the session's master key with a new recovery key and returns its text. The old
    // recovery key no longer opens the master key on the service afterwards. Refuses (integrity)
    // when the session's master key does not open the account's wrapped private key, and
    // returns the new key when the service stored it but its answer was lost.
    static std::string rotateRecoveryKey(const StoredSession& session, const APIClient& api);

    // The pending keys: the store's item, else the legacy file. Nothing when neither holds a
    // readable record.
    static std::optional<PendingKeys> readPendingKeys(const PendingKeysLocation& pending);
    // Replaces the store's item; throws the store's error. Never writes a file.
    static void savePendingKeys(const PendingKeys& keys, const PendingKeysLocation& pending);
    // Removes the store's item and the legacy file; failures are ignored.
    static void deletePendingKeys(const PendingKeysLocation& pending) noexcept;

    // The texts of the failures this type raises itself.
    static constexpr std::string_view noKeysText = "This account has no keys yet.";
    static constexpr std::string_view wrongLocalKeyText =
        "The key on this computer doesn't open your account's keys. Unlock it again with your recovery key.";
};

}  // namespace vt

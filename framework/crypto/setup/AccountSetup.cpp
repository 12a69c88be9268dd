#include "framework/crypto/setup/AccountSetup.h"

#include <system_error>

#include "framework/api/APIClient.h"
#include "framework/api/records/RecordCodec.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/EngineError.h"
#include "framework/store/JSONFile.h"
#include "framework/store/VTPaths.h"

namespace vt {

namespace {

using SymmetricKey = VTCrypto::SymmetricKey;
using P256PrivateKey = VTCrypto::P256PrivateKey;

// The keys of one set-up attempt, in their raw forms.
struct Keys {
    SymmetricKey masterKey;
    Bytes recoveryKey;
    P256PrivateKey privateKey;
};

// Pending keys are reused only when every part of them is usable, so a damaged record can
// never end up as the account's keys.
std::optional<Keys> usableKeys(const AccountSetup::PendingKeys& pending, const std::string& accountId) {
    if (pending.accountId != accountId) return std::nullopt;
    std::optional<Bytes> master = bytesFromBase64URL(pending.masterKey);
    // A master key of another length would give an account whose key ring no session can
    // build, locking every device out; such a record is not reused.
    if (!master || master->size() != crypto::SymmetricKey::size256) return std::nullopt;
    try {
        Bytes recovery = VTCrypto::parseRecoveryKey(pending.recoveryKey);
        std::optional<Bytes> scalar = bytesFromBase64URL(pending.privateKey);
        if (!scalar) return std::nullopt;
        return Keys{SymmetricKey(*master), std::move(recovery), P256PrivateKey::fromRaw(*scalar)};
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<AccountSetup::PendingKeys> decodePending(std::string_view text) {
    try {
        return AccountSetup::PendingKeys::fromJson(json::parse(text));
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// Does the record on the service hold this master key, wrapped with this recovery key for
// this account? Only then did the record come from this very attempt (or an earlier one with
// the same keys).
bool recordHoldsMasterKey(const std::optional<KeysRecord>& record, ByteView recoveryKey, const SymmetricKey& masterKey,
                          const std::string& accountId) {
    if (!record) return false;
    std::optional<Bytes> wrapped = bytesFromBase64URL(record->wrappedMasterKey);
    if (!wrapped) return false;
    try {
        // Opening checks the master-key label and the exact 32-byte length.
        return VTCrypto::unwrapMasterKey(*wrapped, recoveryKey, accountId) == masterKey;
    } catch (const Error&) {
        return false;
    }
}

// After a replacement failed in a way that may have lost the answer rather than the request:
// is the new escrow on the service anyway? A failure of this look is no answer either.
bool replacementArrived(const APIClient& api, ByteView recoveryKey, const SymmetricKey& masterKey,
                        const std::string& accountId) {
    try {
        return recordHoldsMasterKey(api.keys(), recoveryKey, masterKey, accountId);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

AccountSetup::PendingKeys AccountSetup::PendingKeys::fromJson(const json::Json& value) {
    return records::decodeFields<PendingKeys>(value);
}

json::Json AccountSetup::PendingKeys::toJson() const { return records::encodeFields(*this); }

AccountSetup::PendingKeysLocation AccountSetup::PendingKeysLocation::standard() {
    return {CredentialStore::system(), VTPaths::pendingKeysFile(), std::string(pendingKeysService),
            std::string(pendingKeysAccount)};
}

std::optional<AccountSetup::PendingKeys> AccountSetup::readPendingKeys(const PendingKeysLocation& pending) {
    if (pending.store) {
        try {
            std::optional<std::string> item =
                pending.store->get(pending.itemService, pending.itemAccount);
            // An item that the store holds is the pending keys, readable or not.
            if (item) return decodePending(*item);
        } catch (const CredentialStoreError&) {
            // A store that cannot be read holds nothing usable; the older file may.
        }
    }
    if (pending.legacyFile.empty()) return std::nullopt;
    return JSONFile::read<PendingKeys>(pending.legacyFile);
}

void AccountSetup::savePendingKeys(const PendingKeys& keys, const PendingKeysLocation& pending) {
    if (!pending.store) throw CredentialStoreError(CredentialStoreError::Reason::unavailable);
    pending.store->set(pending.itemService, pending.itemAccount, json::prettyText(keys.toJson()));
}

void AccountSetup::deletePendingKeys(const PendingKeysLocation& pending) noexcept {
    try {
        if (pending.store) pending.store->remove(pending.itemService, pending.itemAccount);
    } catch (...) {
        // A record left behind holds the keys the service now has: a later set-up of this
        // account reuses them, one of another account replaces them.
    }
    if (!pending.legacyFile.empty()) {
        std::error_code ignored;
        std::filesystem::remove(pending.legacyFile, ignored);
    }
}

AccountSetup::NewKeys AccountSetup::createKeys(const StoredSession& session, const APIClient& api,
                                               const PendingKeysLocation& pending) {
    std::optional<Keys> keys;
    if (std::optional<PendingKeys> earlier = readPendingKeys(pending)) keys = usableKeys(*earlier, session.accountId);
    if (!keys) {
        keys = Keys{VTCrypto::randomKey(), VTCrypto::newRecoveryKey(), VTCrypto::newAccountKeyPair()};
        savePendingKeys(PendingKeys{session.accountId, base64URL(keys->masterKey.bytes()),
                                    VTCrypto::formatRecoveryKey(keys->recoveryKey),
                                    base64URL(keys->privateKey.rawRepresentation())},
                        pending);
    }

    const KeyRing ring(keys->masterKey);
    KeysRecord record;
    record.version = 0;
    record.wrappedMasterKey = base64URL(VTCrypto::wrapMasterKey(keys->masterKey, keys->recoveryKey, session.accountId));
    record.publicKey = base64URL(keys->privateKey.publicKey().x963Representation());
    record.wrappedPrivateKey = base64URL(VTCrypto::wrapPrivateKey(keys->privateKey, ring.subkeys()));

    try {
        api.putKeys(record);
    } catch (const APIError& error) {
        if (!error.isConflict()) throw;
        // The account already has a key record: perhaps the one an earlier attempt sent before
        // its answer was lost. Fetch failures are reported as they are.
        const std::optional<KeysRecord> onService = api.keys();
        if (!recordHoldsMasterKey(onService, keys->recoveryKey, keys->masterKey, session.accountId)) throw;
    }

    deletePendingKeys(pending);
    NewKeys result{session, VTCrypto::formatRecoveryKey(keys->recoveryKey)};
    result.session.masterKey = base64URL(keys->masterKey.bytes());
    return result;
}

StoredSession AccountSetup::unlock(const StoredSession& session, std::string_view recoveryKey, const APIClient& api) {
    const Bytes recovery = VTCrypto::parseRecoveryKey(recoveryKey);
    const std::optional<KeysRecord> record = api.keys();
    std::optional<Bytes> wrapped;
    if (record) wrapped = bytesFromBase64URL(record->wrappedMasterKey);
    if (!wrapped) throw EngineError::integrity(std::string(noKeysText));
    const SymmetricKey masterKey = VTCrypto::unwrapMasterKey(*wrapped, recovery, session.accountId);
    StoredSession unlocked = session;
    unlocked.masterKey = base64URL(masterKey.bytes());
    return unlocked;
}

std::string AccountSetup::rotateRecoveryKey(const StoredSession& session, const APIClient& api) {
    const std::optional<KeyRing> ring = KeyRing::fromSession(session);
    if (!ring) throw EngineError::locked();
    const std::optional<KeysRecord> record = api.keys();
    if (!record) throw EngineError::integrity(std::string(noKeysText));

    // The session's master key must be the account's before it is escrowed under a new
    // recovery key: a wrong local key would otherwise silently replace the account's escrow
    // and leave the user with a recovery key that opens nothing the account's data uses.
    // Opening the account's wrapped private key with the session's wrap subkey proves it.
    bool matches = false;
    if (std::optional<Bytes> wrappedPrivate = bytesFromBase64URL(record->wrappedPrivateKey)) {
        try {
            (void)VTCrypto::unwrapPrivateKey(*wrappedPrivate, ring->subkeys());
            matches = true;
        } catch (const Error&) {
            matches = false;
        }
    }
    if (!matches) throw EngineError::integrity(std::string(wrongLocalKeyText));

    const Bytes recovery = VTCrypto::newRecoveryKey();
    KeysRecord replacement = *record;
    replacement.wrappedMasterKey = base64URL(VTCrypto::wrapMasterKey(ring->masterKey(), recovery, session.accountId));
    try {
        api.putKeys(replacement);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error& error) {
        // The service refused the request: nothing changed there.
        const auto* refusal = dynamic_cast<const APIError*>(&error);
        if (refusal && refusal->isRefused()) throw;
        // Otherwise the answer may have been lost after the service stored the new escrow. The
        // old recovery key then no longer opens the account, so reporting a failure would leave
        // the user holding a key that is worthless; the new key is returned when it is in place.
        if (!replacementArrived(api, recovery, ring->masterKey(), session.accountId)) throw;
    }
    return VTCrypto::formatRecoveryKey(recovery);
}

}  // namespace vt

// File requests: upload links for one of the owner's folders. An uploader without an account
// seals each file's key and name to the account's public key; the owner's engine opens them with
// the account's private key and adopts each item as an ordinary file, its key wrapped and its name
// sealed and tagged under the owner's own keys.

#include <utility>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/RequestCrypto.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/VTNotify.h"
#include "platform/Error.h"

namespace vt {

namespace {

constexpr const char* noKeysText = "This account has no keys yet.";

// A name an uploader chose must still be one name in a folder.
std::string safeFileName(std::string name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\0') continue;
        out.push_back(c == '/' ? ':' : c);
    }
    if (out.empty() || out == "." || out == "..") return "Untitled";
    return out;
}

}  // namespace

FileRequest Engine::createRequestLink(const std::string& folderId, const std::optional<std::string>& title) {
    std::optional<std::string> sent = title;
    if (!sent) {
        // The folder's name is the natural title; a folder the mirror does not know goes without one.
        if (auto folder = mirror_->node(folderId)) sent = folder->name;
    }
    return api_->createRequest(folderId, sent);
}

VTCrypto::P256PrivateKey Engine::accountPrivateKey() {
    const std::optional<KeysRecord> record = api_->keys();
    if (!record) throw EngineError::integrity(noKeysText);
    std::optional<Bytes> wrapped = bytesFromBase64URL(record->wrappedPrivateKey);
    if (!wrapped) throw EngineError::integrity(noKeysText);
    VTCrypto::P256PrivateKey key = VTCrypto::unwrapPrivateKey(*wrapped, keys_.subkeys());
    crypto::wipe(*wrapped);
    return key;
}

std::vector<std::string> Engine::adoptRequestItems() {
    const std::vector<RequestItem> items = api_->requestItems();
    if (items.empty()) return {};
    const VTCrypto::P256PrivateKey privateKey = accountPrivateKey();

    std::vector<std::string> adopted;
    // Items go one after another, each waiting for the service's answer before the next.
    auto adoptAll = [&] {
        for (const RequestItem& item : items) {
            std::optional<RequestCrypto::Opened> opened;
            try {
                opened = RequestCrypto::open(item, privateKey);
            } catch (const std::exception&) {
                // Sealed to another key, moved to another request or damaged: it will never open,
                // so it is dropped rather than offered again on every call.
                try {
                    api_->discardRequestItem(item.id);
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                    // Left on the service; the next call tries again.
                }
                continue;
            }

            const std::string name = safeFileName(opened->name);
            std::string parentId(DriveMirror::rootId);
            if (auto folder = mirror_->node(item.folderId); folder && !folder->deletedAt) parentId = item.folderId;
            const std::string wrappedKey = base64URL(VTCrypto::wrapFileKey(opened->fileKey, keys_.subkeys()));

            for (int attempt = 1;; ++attempt) {
                const std::string candidate = numbered(name, attempt);
                const std::string nameEnc = VTCrypto::encryptName(candidate, keys_.subkeys());
                const std::string nameTag = VTCrypto::nameTag(parentId, candidate, keys_.subkeys());
                RemoteNode node;
                try {
                    node = api_->adoptRequestItem(item.id, parentId, nameEnc, nameTag, wrappedKey);
                } catch (const APIError& error) {
                    if (error.isConflict() && attempt < maxNameAttempts) continue;
                    throw;
                }
                mirror_->apply({node}, keys_);
                adopted.push_back(candidate);
                break;
            }
        }
    };
    try {
        adoptAll();
    } catch (...) {
        // Files adopted before the failure are in the mirror: the other processes hear of them.
        if (!adopted.empty()) VTNotify::post(VTNotify::tree);
        throw;
    }
    if (!adopted.empty()) VTNotify::post(VTNotify::tree);
    return adopted;
}

}  // namespace vt

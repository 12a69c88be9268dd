#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/RequestCrypto.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/StoredSession.h"
#include "platform/crypto/Random.h"
#include "platform/json/Json.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/SignedInDeviceTest.h"
#include "testing/TestService.h"

namespace vt::sharetest {

// Encrypts a whole file as the drive stores it: 1 MiB pieces under the file key.
inline std::string encryptContent(const std::string& plain, const VTCrypto::SymmetricKey& key) {
    const auto size = static_cast<std::int64_t>(plain.size());
    const std::int64_t pieces = VTCrypto::pieceCount(size);
    std::string out;
    for (std::int64_t i = 0; i < pieces; ++i) {
        const auto offset = static_cast<std::size_t>(i * VTCrypto::pieceSize);
        const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(i, size));
        const Bytes enc = VTCrypto::encryptPiece(bytesOf(std::string_view(plain).substr(offset, length)), static_cast<std::uint64_t>(i),
                                                 i + 1 == pieces, key);
        out += toText(enc);
    }
    return out;
}

// The inverse, checking every piece; throws the scheme's error on any damage.
inline std::string decryptContent(const std::string& encrypted, std::int64_t size, const VTCrypto::SymmetricKey& key) {
    if (static_cast<std::int64_t>(encrypted.size()) != VTCrypto::encryptedSize(size)) throw std::runtime_error("wrong encrypted length");
    const std::int64_t pieces = VTCrypto::pieceCount(size);
    std::string out;
    for (std::int64_t i = 0; i < pieces; ++i) {
        const auto offset = static_cast<std::size_t>(i * VTCrypto::encPieceSize);
        const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(i, size) + VTCrypto::tagSize);
        out += toText(VTCrypto::decryptPiece(bytesOf(std::string_view(encrypted).substr(offset, length)), static_cast<std::uint64_t>(i),
                                             i + 1 == pieces, key));
    }
    return out;
}

inline std::string patterned(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 12)) & 0xff);
    return out;
}

// The last path segment of a link, without query or fragment: the id the service gave it.
inline std::string lastSegment(const std::string& url) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    return path.substr(path.rfind('/') + 1);
}

// Someone without an account: plain HTTP to the service's open routes, no token.
class Outsider {
public:
    explicit Outsider(std::string baseURL) : baseURL_(std::move(baseURL)) {}

    net::HttpResponse get(const std::string& path) {
        net::HttpRequest request;
        request.url = baseURL_ + path;
        return session_.send(request);
    }
    net::HttpResponse postJson(const std::string& path, const json::Json& body) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = baseURL_ + path;
        request.body = json::compactText(body);
        request.setHeader("Content-Type", "application/json");
        return session_.send(request);
    }

    // What a share link gives its holder: the file's name and bytes, read through the link's
    // own id and opened with the key from its fragment.
    struct OpenedShare {
        std::string name;
        std::string content;
    };
    OpenedShare openShareLink(const std::string& link) {
        const auto hash = link.find('#');
        if (hash == std::string::npos) throw std::runtime_error("the link has no fragment");
        const std::string fragment = link.substr(hash + 1);
        const auto amp = fragment.find('&');
        if (!fragment.starts_with("k=") || amp == std::string::npos || fragment.compare(amp, 3, "&n=") != 0) {
            throw std::runtime_error("the fragment is not k=...&n=...");
        }
        const auto key = bytesFromBase64URL(fragment.substr(2, amp - 2));
        const auto name = bytesFromBase64URL(fragment.substr(amp + 3));
        if (!key || !name || key->size() != 32) throw std::runtime_error("the fragment does not decode");
        const std::string id = lastSegment(link.substr(0, hash));
        const net::HttpResponse info = get("v1/public/shares/" + net::percentEncodeSegment(id));
        if (info.status != 200) throw std::runtime_error("share answered " + std::to_string(info.status));
        const std::int64_t size = json::requireInt(json::parse(info.body), "size");
        const net::HttpResponse content = get("v1/public/shares/" + net::percentEncodeSegment(id) + "/content");
        if (content.status != 200) throw std::runtime_error("share content answered " + std::to_string(content.status));
        return OpenedShare{toText(*name), decryptContent(content.body, size, VTCrypto::SymmetricKey(*key))};
    }
    // The status the share's page answers (200 while it works).
    long shareStatus(const std::string& link) {
        return get("v1/public/shares/" + net::percentEncodeSegment(lastSegment(link.substr(0, link.find('#'))))).status;
    }

    // The owner's public key as a request's page gives it.
    Bytes requestPublicKey(const std::string& requestURL) {
        const net::HttpResponse info = get("v1/public/requests/" + net::percentEncodeSegment(lastSegment(requestURL)));
        if (info.status != 200) throw std::runtime_error("request answered " + std::to_string(info.status));
        return *bytesFromBase64URL(json::requireString(json::parse(info.body), "publicKey"));
    }

    // Uploads one file through a request link as any uploader does: a fresh file key, the
    // content in pieces under it, key and name sealed to the owner's public key. The sealing
    // key can be replaced to play an uploader who sealed to the wrong account.
    std::string upload(const std::string& requestURL, const std::string& name, const std::string& plain,
                       std::optional<Bytes> sealTo = std::nullopt) {
        const std::string requestId = lastSegment(requestURL);
        const Bytes publicKey = sealTo ? *sealTo : requestPublicKey(requestURL);
        const VTCrypto::SymmetricKey fileKey = VTCrypto::randomKey();
        const auto sealed = RequestCrypto::seal(fileKey, name, requestId, publicKey);
        json::Json body = json::Json::object();
        body["size"] = static_cast<std::int64_t>(plain.size());
        body["content"] = base64URL(bytesOf(encryptContent(plain, fileKey)));
        body["sealedName"] = sealed.sealedName;
        body["sealedKey"] = sealed.sealedKey;
        body["ephemeralPublicKey"] = sealed.ephemeralPublicKey;
        const net::HttpResponse answer = postJson("v1/public/requests/" + net::percentEncodeSegment(requestId) + "/items", body);
        if (answer.status != 201) throw std::runtime_error("upload answered " + std::to_string(answer.status) + ": " + answer.body);
        return json::requireString(json::parse(answer.body), "id");
    }

private:
    std::string baseURL_;
    net::HttpSession session_;
};

// A signed-in device with its engine against a fresh loopback service, in a private data folder.
class ShareTest : public testing::SignedInDeviceTest {
protected:
    ShareTest() : SignedInDeviceTest("vt-share") {}

    void SetUp() override {
        SignedInDeviceTest::SetUp();
        outsider = std::make_unique<Outsider>(service->baseURL());
    }
    void TearDown() override {
        outsider.reset();
        SignedInDeviceTest::TearDown();
    }

    const VTCrypto::Subkeys& subkeys() const { return ring->subkeys(); }

    // A file another device of the account uploaded, pulled into the mirror.
    struct StoredFile {
        RemoteNode node;
        std::string plain;
        std::string keyText;  // base64url of the file key
    };
    StoredFile addFile(const std::string& parentId, const std::string& name, std::size_t size, unsigned seed = 1) {
        StoredFile f;
        f.plain = patterned(size, seed);
        const VTCrypto::SymmetricKey key = VTCrypto::randomKey();
        f.keyText = base64URL(key.bytes());
        f.node = service->addFile(parentId, seal(name), tag(parentId, name), encryptContent(f.plain, key),
                                  static_cast<std::int64_t>(size), base64URL(VTCrypto::wrapFileKey(key, subkeys())));
        engine->sync();
        return f;
    }
    RemoteNode addFolder(const std::string& parentId, const std::string& name) {
        RemoteNode folder = service->addFolder(parentId, seal(name), tag(parentId, name));
        engine->sync();
        return folder;
    }

    // The account's key pair, its private half wrapped under this device's master key.
    crypto::P256PrivateKey giveAccountKeys() {
        crypto::P256PrivateKey key = VTCrypto::newAccountKeyPair();
        KeysRecord record;
        record.version = 1;
        record.wrappedMasterKey = base64URL(crypto::randomBytes(60));
        record.publicKey = base64URL(key.publicKey().x963Representation());
        record.wrappedPrivateKey = base64URL(VTCrypto::wrapPrivateKey(key, subkeys()));
        service->setKeys(record);
        return key;
    }

    // The file's content as the service stores it, opened with the key its node carries.
    std::string openStoredFile(const RemoteNode& node) const {
        const auto wrapped = bytesFromBase64URL(node.wrappedKey.value());
        const VTCrypto::SymmetricKey key = VTCrypto::unwrapFileKey(*wrapped, subkeys());
        return decryptContent(service->content(node.contentId.value())->all(), node.size, key);
    }

    // Whether any request the service received carried the text anywhere (path, query, headers, body).
    bool serviceEverSaw(const std::string& text) const {
        for (const auto& entry : service->journal()) {
            if (entry.path.find(text) != std::string::npos || entry.query.find(text) != std::string::npos ||
                entry.body.find(text) != std::string::npos) {
                return true;
            }
            for (const auto& [name, value] : entry.headers) {
                if (value.find(text) != std::string::npos) return true;
            }
        }
        return false;
    }

    std::unique_ptr<Outsider> outsider;
};

}  // namespace vt::sharetest

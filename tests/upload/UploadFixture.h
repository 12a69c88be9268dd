#pragma once

// A signed-in engine on a fresh data folder, against its own loopback test service.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/DirectUpload.h"
#include "framework/engine/Engine.h"
#include "framework/engine/RetryRule.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SettingsStore.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace vt::uploadtest {

inline constexpr std::int64_t MiB = 1048576;

using testing::TempFolder;

// Bytes that differ from piece to piece, so a misplaced piece shows.
inline std::string patternBytes(std::int64_t size, std::uint64_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::mt19937_64 random(seed);
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<char>(random());
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The service settings of the data folder: fast by default so that tests are not rate limited.
inline void writeSettings(const std::function<void(DriveSettings&)>& change = {}) {
    DriveSettings settings;
    settings.uploadSpeed = DriveSettings::UploadSpeed::fast;
    if (change) change(settings);
    SettingsStore::save(settings);
}

// Everything one upload test needs. The data folder is VT_HOME for the test's lifetime.
class UploadEnvironment {
public:
    explicit UploadEnvironment(testing::TestService::Options options = {})
        : service(std::move(options)) {
        ::setenv("VT_HOME", home.path().c_str(), 1);
        // The retry rule's waits are what they are; their length does not matter here.
        RetryRule::setWait([](std::chrono::nanoseconds) { sleepFor(std::chrono::milliseconds(5)); });
        writeSettings();
        masterKey = base64URL(crypto::SymmetricKey::random256().bytes());
        session = testing::signedInSession(service, masterKey, Clock::nowMs());
        mirror = std::make_shared<DriveMirror>(home.path() / "drive.sqlite");
        engine = makeEngine();
        engine->sync();
    }
    ~UploadEnvironment() {
        RetryRule::setWait({});
        ::unsetenv("VT_HOME");
    }

    // Another engine on the same mirror and session (settings are read when it is built).
    std::shared_ptr<Engine> makeEngine() {
        auto made = std::make_shared<Engine>(session, mirror);
        made->setDirect(direct);
        return made;
    }

    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        const auto path = home.path() / ("local-" + name);
        writeFile(path, bytes);
        return path;
    }

    // The plaintext of a stored content, opened with the node's own wrapped key.
    std::string downloadPlaintext(const LocalNode& node) {
        if (!node.contentId || !node.wrappedKey) throw std::runtime_error("node has no content");
        const auto stored = service.content(*node.contentId);
        if (!stored) throw std::runtime_error("content missing on the service");
        const auto blob = bytesFromBase64URL(*node.wrappedKey);
        if (!blob) throw std::runtime_error("wrapped key is not base64url");
        const auto fileKey = VTCrypto::unwrapFileKey(*blob, engine->keys().subkeys());
        const std::string encrypted = stored->all();
        if (static_cast<std::int64_t>(encrypted.size()) != VTCrypto::encryptedSize(node.size)) {
            throw std::runtime_error("stored content has the wrong length");
        }
        const auto pieces = VTCrypto::pieceCount(node.size);
        std::string plain;
        for (std::int64_t i = 0; i < pieces; ++i) {
            const auto range = VTCrypto::encryptedRange(i, i, node.size);
            const auto piece = VTCrypto::decryptPiece(
                bytesOf(std::string_view(encrypted).substr(static_cast<std::size_t>(range.lower),
                                                           static_cast<std::size_t>(range.upper - range.lower + 1))),
                static_cast<std::uint64_t>(i), i == pieces - 1, fileKey);
            plain.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        }
        return plain;
    }

    std::optional<TransferRecord> transfer(const std::string& id) {
        for (const auto& row : mirror->transfers(false, 1000)) {
            if (row.id == id) return row;
        }
        return std::nullopt;
    }

    TempFolder home;
    testing::TestService service;
    std::string masterKey;
    StoredSession session;
    std::shared_ptr<DriveMirror> mirror;
    // Each environment has its own transport, so switches and counters do not leak between tests.
    std::shared_ptr<DirectTransport> direct = DirectTransport::make();
    std::shared_ptr<Engine> engine;
};

}  // namespace vt::uploadtest

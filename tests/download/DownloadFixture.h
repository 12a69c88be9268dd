#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/Engine.h"
#include "framework/engine/RetryRule.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/StoredSession.h"
#include "platform/crypto/Random.h"
#include "platform/log/Log.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/ScopedEnv.h"
#include "testing/SignedInDeviceTest.h"
#include "testing/TestService.h"

namespace vt::downloadtest {

using testing::ScopedEnv;
using testing::TempHome;

constexpr std::int64_t P = VTCrypto::pieceSize;

// Fault patterns for the two roads a read takes: straight from storage, or through the service.
inline constexpr const char* storagePath = "/storage/content/.*";
inline constexpr const char* servicePath = "/v1/content/[^/]+";

// A file as another device stored it: its plaintext, the encrypted content and the mirror's row.
struct StoredFile {
    LocalNode node;
    std::string plaintext;
    std::string encrypted;
};

// Read in one call rather than a character at a time: the files run to tens of MiB, and the
// sanitizer builds check every character's access.
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string out(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Deterministic bytes, different for every seed, so a piece written at the wrong place shows.
inline std::string patternBytes(std::int64_t size, std::uint64_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        std::uint64_t word = random();
        // Little-endian bytes of each word, a word at a time (one checked access, not eight).
        unsigned char bytes[8];
        for (std::size_t b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(word >> (8 * b));
        std::memcpy(out.data() + i, bytes, std::min<std::size_t>(8, out.size() - i));
    }
    return out;
}

// A signed-in device against a fresh loopback service with its own direct transport; the retry
// rule's waits are recorded instead of slept.
class DownloadTest : public testing::SignedInDeviceTest {
protected:
    void SetUp() override {
        SignedInDeviceTest::SetUp();
        transport = DirectTransport::make(nullptr, true);
        transport->setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(logMutex);
            logLines.push_back(line);
        });
        engine->setDirect(transport);
        RetryRule::setWait([this](std::chrono::nanoseconds span) {
            checkCancellation();
            std::lock_guard<std::mutex> guard(logMutex);
            waits.push_back(span.count());
        });
        downloads = home.path() / "downloads";
        std::filesystem::create_directories(downloads);
    }

    void TearDown() override {
        RetryRule::setWait(nullptr);
        // The storage session's open connections go before the service, so it need not wait them out.
        engine.reset();
        transport.reset();
        SignedInDeviceTest::TearDown();
    }

    // Stores a file of the given size on the service, encrypted piece by piece with a new key,
    // and records it in the mirror as a sync would.
    StoredFile storeFile(std::int64_t size, std::string name = "", std::uint64_t seed = 1) {
        if (name.empty()) name = "file " + std::to_string(++filesStored) + ".bin";
        StoredFile file;
        file.plaintext = patternBytes(size, seed);
        const auto key = VTCrypto::randomKey();
        const std::int64_t count = VTCrypto::pieceCount(size);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto piece = bytesOf(file.plaintext).subspan(static_cast<std::size_t>(i * P),
                                                               static_cast<std::size_t>(VTCrypto::pieceLength(i, size)));
            const Bytes sealed = VTCrypto::encryptPiece(piece, static_cast<std::uint64_t>(i), i == count - 1, key);
            file.encrypted.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
        }
        const std::string wrapped = base64URL(VTCrypto::wrapFileKey(key, ring->subkeys()));
        const auto remote = service->addFile("root", VTCrypto::encryptName(name, ring->subkeys()),
                                             VTCrypto::nameTag("root", name, ring->subkeys()), file.encrypted, size, wrapped);
        file.node = engine->applyOne(remote);
        return file;
    }

    std::filesystem::path destination(const std::string& name = "out.bin") const { return downloads / name; }

    // Requests of each kind that reached the service, in the order they came.
    std::vector<testing::JournalEntry> storageReads() const { return service->requests("GET", "/storage"); }
    std::vector<testing::JournalEntry> contentURLRequests() const {
        std::vector<testing::JournalEntry> out;
        for (auto& entry : service->requests("GET", "/v1/content/")) {
            if (entry.path.size() >= 4 && entry.path.compare(entry.path.size() - 4, 4, "/url") == 0) out.push_back(entry);
        }
        return out;
    }
    std::vector<testing::JournalEntry> serviceReads() const {
        std::vector<testing::JournalEntry> out;
        for (auto& entry : service->requests("GET", "/v1/content/")) {
            if (!(entry.path.size() >= 4 && entry.path.compare(entry.path.size() - 4, 4, "/url") == 0)) out.push_back(entry);
        }
        return out;
    }
    static std::vector<std::string> ranges(const std::vector<testing::JournalEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.header("Range").value_or("(none)"));
        return out;
    }

    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(logMutex);
        return logLines;
    }
    std::vector<std::int64_t> retryWaits() {
        std::lock_guard<std::mutex> guard(logMutex);
        return waits;
    }

    std::shared_ptr<DirectTransport> transport;
    std::filesystem::path downloads;
    int filesStored = 0;

    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::vector<std::int64_t> waits;
};

}  // namespace vt::downloadtest

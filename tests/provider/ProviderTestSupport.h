/*
 * Gives provider tests a signed-in device whose extension works against a local test service, plus
 * a row builder for tests that need neither. SetUp builds the pieces in order of dependence, and
 * TearDown reports what the harness noted before it releases them. One random master key per test
 * goes into both the saved session and the ring, so names sealed by the remote helpers use the
 * keys the session holds. Those helpers change the service only; they do not write to the mirror.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/provider/VTItem.h"
#include "framework/provider/VTProvider.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "platform/crypto/Random.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace vt::providertest {

// A row of the mirror, written directly: items are snapshots of rows, so tests of their
// properties need no service.
inline LocalNode row(const std::string& id, const std::optional<std::string>& parentId, bool isFolder,
                     const std::string& name, std::int64_t seq = 1) {
    LocalNode n;
    n.id = id;
    n.parentId = parentId;
    n.isFolder = isFolder;
    n.name = name;
    n.nameTag = "tag-" + id;
    // A file is 10 bytes plain and 26 encrypted, the same gap of 16 that remoteFile leaves between
    // its two sizes.
    n.size = isFolder ? 0 : 10;
    n.encSize = isFolder ? 0 : 26;
    if (!isFolder) n.contentId = "c-" + id;
    if (!isFolder) n.wrappedKey = "d3JhcHBlZC1rZXk";
    n.version = 1;
    n.mtime = 1'700'000'000'123;
    n.ctime = 1'600'000'000'456;
    n.seq = seq;
    return n;
}

// A signed-in device of a fresh loopback service, with the extension started on its data
// folder and a recording manager as the system's side.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<testing::TestService>();
        masterKeyText = base64URL(crypto::randomBytes(32));
        ring.emplace(*KeyRing::fromMasterKeyText(masterKeyText));
        // The session has to be saved before the extension is constructed below, so that it is
        // there whenever the extension looks for it.
        SessionStore::save(testing::signedInSession(*service, masterKeyText));
        manager = std::make_shared<testing::RecordingManager>(systemTemp.path());
        installation = std::make_unique<testing::ManagerInstallation>(manager);
        extension = std::make_unique<FileProviderExtension>(fp::Domain{"main", "Vantrel"});
        harness = std::make_unique<testing::SystemHarness>(*extension);
    }
    void TearDown() override {
        // The harness is null if SetUp stopped early. Each violation is a non-fatal failure, so a
        // test can fail here although its own checks passed.
        if (harness) {
            for (const auto& v : harness->violations()) ADD_FAILURE() << v;
        }
        // The harness was built on a reference to the extension, so it must go first. The service
        // goes last, after the pieces that work against it.
        harness.reset();
        extension.reset();
        installation.reset();
        service.reset();
    }

    VTProvider& provider() { return extension->provider(); }
    DriveMirror& mirror() { return provider().mirror(); }

    // ---- another device of the same account changes the service's tree ----
    std::string seal(const std::string& name) const { return VTCrypto::encryptName(name, ring->subkeys()); }
    std::string tag(const std::string& parentId, const std::string& name) const {
        return VTCrypto::nameTag(parentId, name, ring->subkeys());
    }
    RemoteNode remoteFolder(const std::string& parentId, const std::string& name) {
        return service->addFolder(parentId, seal(name), tag(parentId, name));
    }
    RemoteNode remoteFile(const std::string& parentId, const std::string& name, std::int64_t size = 5) {
        // The content is filler, not real ciphertext: the default size of 5 stores 21 characters.
        return service->addFile(parentId, seal(name), tag(parentId, name),
                                std::string(static_cast<std::size_t>(size) + 16, 'x'), size, "d3JhcHBlZC1rZXk");
    }

    testing::TempHome home;
    // Built with the fixture, before SetUp runs, because the manager is given its path there.
    testing::TempFolder systemTemp{"vt-fp-system"};
    std::unique_ptr<testing::TestService> service;
    std::string masterKeyText;
    std::optional<KeyRing> ring;
    std::shared_ptr<testing::RecordingManager> manager;
    std::unique_ptr<testing::ManagerInstallation> installation;
    std::unique_ptr<FileProviderExtension> extension;
    std::unique_ptr<testing::SystemHarness> harness;
};

}  // namespace vt::providertest

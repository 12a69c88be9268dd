#pragma once

// The fixture of a test that plays one device signed in to a fresh loopback service's account,
// with the account's keys at hand for a second device that changes the tree behind its back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/StoredSession.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace vt::testing {

// A private data folder (VT_HOME), a fresh service, a new master key, the session the device
// stores, and the device's mirror and engine. A fixture that adds to it calls SetUp first and
// TearDown last.
class SignedInDeviceTest : public ::testing::Test {
protected:
    explicit SignedInDeviceTest(const std::string& homePrefix = "vt-home") : home(homePrefix) {}

    void SetUp() override {
        service = std::make_unique<TestService>();
        masterKeyText = base64URL(crypto::randomBytes(32));
        ring.emplace(*KeyRing::fromMasterKeyText(masterKeyText));
        session = signedInSession(*service, masterKeyText);
        mirror = std::make_shared<DriveMirror>(home.path() / "drive.sqlite");
        engine = std::make_shared<Engine>(session, mirror);
    }
    void TearDown() override {
        engine.reset();
        mirror.reset();
        service.reset();
        Clock::reset();
    }

    // A name as any device of the account seals and tags it.
    std::string seal(const std::string& name) const { return VTCrypto::encryptName(name, ring->subkeys()); }
    std::string tag(const std::string& parentId, const std::string& name) const {
        return VTCrypto::nameTag(parentId, name, ring->subkeys());
    }

    // Posting a signal rewrites its file in the data folder; tests remove it and look again.
    std::filesystem::path treeSignalFile() const { return home.path() / ".signals" / "app.vantrel.tree"; }
    void clearTreeSignal() {
        std::error_code ignored;
        std::filesystem::remove(treeSignalFile(), ignored);
    }
    bool treeSignalled() const { return std::filesystem::exists(treeSignalFile()); }

    TempHome home;
    std::unique_ptr<TestService> service;
    std::string masterKeyText;
    std::optional<KeyRing> ring;
    StoredSession session;
    std::shared_ptr<DriveMirror> mirror;
    std::shared_ptr<Engine> engine;
};

}  // namespace vt::testing

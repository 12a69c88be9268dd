#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/provider/VTItem.h"
#include "framework/provider/VTProvider.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "platform/crypto/Random.h"
#include "platform/fileprovider/Pasteboard.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace vt::fpwrite {

using fp::ItemIdentifier;

// A signed-in device of a fresh loopback service with the extension started on its data folder,
// driven through the system's side, plus what another device of the account does to the tree.
class WriteTest : public ::testing::Test {
protected:
    static constexpr const char* deviceName = "Studio";

    void SetUp() override {
        service = std::make_unique<testing::TestService>();
        masterKeyText = base64URL(crypto::randomBytes(32));
        ring.emplace(*KeyRing::fromMasterKeyText(masterKeyText));
        SessionStore::save(testing::signedInSession(*service, masterKeyText, 1'700'000'000'000, deviceName));
        manager = std::make_shared<testing::RecordingManager>(systemTemp.path());
        installation = std::make_unique<testing::ManagerInstallation>(manager);
        extension = std::make_unique<FileProviderExtension>(fp::Domain{"main", "Vantrel"});
        harness = std::make_unique<testing::SystemHarness>(*extension);
    }
    void TearDown() override {
        if (harness) {
            for (const auto& v : harness->violations()) ADD_FAILURE() << v;
        }
        fp::mainQueue().waitUntilIdle();
        harness.reset();
        extension.reset();
        installation.reset();
        service.reset();
    }

    VTProvider& provider() { return extension->provider(); }
    DriveMirror& mirror() { return provider().mirror(); }
    std::optional<std::string> meta(const std::string& key) { return mirror().meta(key); }

    // ---- files of this Mac ----
    std::filesystem::path localFile(const std::string& name, const std::string& bytes) {
        const auto path = files.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // ---- the system's requests ----
    static std::shared_ptr<fp::TemplateItem> itemTemplate(const ItemIdentifier& parent, const std::string& name,
                                                          std::optional<fp::UTType> type) {
        auto made = std::make_shared<fp::TemplateItem>(ItemIdentifier("new-item"), parent, name);
        made->type = std::move(type);
        return made;
    }
    testing::SystemHarness::ChangeResult createFolder(const ItemIdentifier& parent, const std::string& name,
                                                      bool mayAlreadyExist = false) {
        return harness
            ->startCreateItem(itemTemplate(parent, name, fp::UTType::folder()), fp::ItemFields::filename, std::nullopt,
                              mayAlreadyExist ? fp::CreateItemOptions::mayAlreadyExist : fp::CreateItemOptions::none)
            .wait();
    }
    testing::SystemHarness::ChangeResult createFile(const ItemIdentifier& parent, const std::string& name,
                                                    const std::optional<std::string>& bytes,
                                                    bool mayAlreadyExist = false) {
        std::optional<std::filesystem::path> contents;
        if (bytes) contents = localFile("contents-" + std::to_string(++fileCounter), *bytes);
        return harness
            ->startCreateItem(itemTemplate(parent, name, fp::UTType::data()),
                              fp::ItemFields::filename | fp::ItemFields::contents, contents,
                              mayAlreadyExist ? fp::CreateItemOptions::mayAlreadyExist : fp::CreateItemOptions::none)
            .wait();
    }
    // The node id of a created item; fails the test when the creation failed.
    static std::string idOf(const testing::SystemHarness::ChangeResult& result) {
        if (result.error) {
            ADD_FAILURE() << "request failed: " << result.error->what();
            return {};
        }
        return result.item->itemIdentifier().rawValue();
    }

    // ---- another device of the same account changes the service's tree ----
    std::string seal(const std::string& name) const { return VTCrypto::encryptName(name, ring->subkeys()); }
    std::string tag(const std::string& parentId, const std::string& name) const {
        return VTCrypto::nameTag(parentId, name, ring->subkeys());
    }
    RemoteNode remoteFolder(const std::string& parentId, const std::string& name) {
        return service->addFolder(parentId, seal(name), tag(parentId, name));
    }
    RemoteNode remoteFile(const std::string& parentId, const std::string& name, std::int64_t size = 5) {
        return service->addFile(parentId, seal(name), tag(parentId, name),
                                std::string(static_cast<std::size_t>(size) + 16, 'x'), size, "d3JhcHBlZC1rZXk");
    }
    // The live node of this name in a folder, as the service has it.
    std::optional<RemoteNode> remoteNamed(const std::string& parentId, const std::string& name) const {
        for (const auto& n : service->nodes()) {
            if (n.parentId == parentId && !n.deletedAt && !n.purged && n.nameTag == tag(parentId, name)) return n;
        }
        return std::nullopt;
    }
    std::size_t requestCount(std::string_view method, std::string_view path) const {
        return service->requests(method, path).size();
    }
    // Requests whose decoded path segments are exactly these ("*" matches any one segment).
    std::size_t requestsTo(std::string_view method, const std::vector<std::string>& segments) const {
        std::size_t n = 0;
        for (const auto& r : service->journal()) {
            if (r.method != method || r.segments.size() != segments.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (segments[i] != "*" && segments[i] != r.segments[i]) same = false;
            }
            if (same) ++n;
        }
        return n;
    }
    std::size_t uploadSessions() const { return requestsTo("POST", {"v1", "uploads"}); }

    testing::TempHome home;
    testing::TempFolder systemTemp{"vt-fp-system"};
    testing::TempFolder files{"vt-fp-files"};
    int fileCounter = 0;
    std::unique_ptr<testing::TestService> service;
    std::string masterKeyText;
    std::optional<KeyRing> ring;
    std::shared_ptr<testing::RecordingManager> manager;
    std::unique_ptr<testing::ManagerInstallation> installation;
    std::unique_ptr<FileProviderExtension> extension;
    std::unique_ptr<testing::SystemHarness> harness;
};

}  // namespace vt::fpwrite

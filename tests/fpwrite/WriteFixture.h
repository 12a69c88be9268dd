#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/provider/VTItem.h"
#include "framework/provider/VTProvider.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"
#include "platform/fileprovider/Pasteboard.h"
#include "platform/notify/SignalCenter.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"
#include "tests/provider/ProviderTestSupport.h"

namespace vt::fpwrite {

using fp::ItemIdentifier;

// The provider tests' signed-in device, with what creating, changing and deleting items needs.
class WriteTest : public providertest::ProviderTest {
protected:
    void TearDown() override {
        // Pasteboard writes still queued belong to this test.
        fp::mainQueue().waitUntilIdle();
        ProviderTest::TearDown();
    }

    std::optional<std::string> meta(const std::string& key) { return mirror().meta(key); }
    // Whether the notice signal ("app.vantrel.toast") was posted since the last look: posting
    // writes its file in the data folder's signals, and each look takes it away.
    static bool toastPosted() {
        std::error_code ignored;
        return std::filesystem::remove(SignalCenter::signalsFolder(VTPaths::shared()) / std::string(VTNotify::toast),
                                       ignored);
    }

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

    // ---- the service's tree ----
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

    testing::TempFolder files{"vt-fp-files"};
    int fileCounter = 0;
};

}  // namespace vt::fpwrite

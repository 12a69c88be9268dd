#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/StoredSession.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/SignedInDeviceTest.h"
#include "testing/TestService.h"

namespace vt::enginetest {

using testing::TempHome;

// A signed-in device against a fresh loopback service: data folder, session, mirror, engine,
// and the same account's keys for a second device that changes the tree behind its back.
class EngineTest : public testing::SignedInDeviceTest {
protected:
    StoredSession makeSession(const std::optional<std::string>& masterKey) const {
        return testing::signedInSession(*service, masterKey);
    }

    std::string open(const std::string& nameEnc) const { return VTCrypto::decryptName(nameEnc, ring->subkeys()); }

    // ---- another device of the same account ----
    RemoteNode remoteFolder(const std::string& parentId, const std::string& name) {
        return service->addFolder(parentId, seal(name), tag(parentId, name));
    }
    RemoteNode remoteFile(const std::string& parentId, const std::string& name, std::int64_t size = 5) {
        return service->addFile(parentId, seal(name), tag(parentId, name), std::string(static_cast<std::size_t>(size) + 16, 'x'),
                                size, "d3JhcHBlZC1rZXk");
    }
    RemoteNode remoteRename(const std::string& id, const std::string& name) {
        const auto parent = service->node(id)->parentId.value_or("root");
        return service->renameNode(id, seal(name), tag(parent, name));
    }
    RemoteNode remoteMove(const std::string& id, const std::string& parentId, const std::string& name) {
        return service->moveNode(id, parentId, seal(name), tag(parentId, name));
    }

    // The mirror's row as it should be for a node of the service.
    LocalNode expectedRow(const RemoteNode& r) const {
        LocalNode n;
        n.id = r.id;
        n.parentId = r.parentId;
        n.isFolder = r.isFolder();
        n.name = (r.id == "root" || !r.parentId) ? "Vantrel" : open(r.nameEnc);
        n.nameTag = r.nameTag;
        n.size = r.size;
        n.encSize = r.encSize;
        n.contentId = r.contentId;
        n.wrappedKey = r.wrappedKey;
        n.version = r.version;
        n.mtime = r.mtime;
        n.ctime = r.ctime;
        n.deletedAt = r.deletedAt;
        n.purged = r.purged;
        n.seq = r.seq;
        return n;
    }

    // The mirror holds exactly the service's tree: every node as the service has it, no more.
    void expectMirrorMatchesService() { expectMirrorMatchesService(*mirror); }
    void expectMirrorMatchesService(DriveMirror& of) {
        const auto remote = service->nodes();
        for (const auto& r : remote) {
            const auto row = of.node(r.id);
            ASSERT_TRUE(row.has_value()) << "missing " << r.id;
            EXPECT_EQ(*row, expectedRow(r)) << "row of " << r.id << " differs";
        }
        EXPECT_EQ(of.changed(-1).size(), remote.size());
    }

    // The "since" values of the change-feed requests, in the order sent.
    std::vector<std::string> feedSinceValues() const {
        std::vector<std::string> out;
        for (const auto& entry : service->requests("GET", "/v1/changes")) {
            for (const auto& [key, value] : entry.queryPairs) {
                if (key == "since") out.push_back(value);
            }
        }
        return out;
    }
};

}  // namespace vt::enginetest

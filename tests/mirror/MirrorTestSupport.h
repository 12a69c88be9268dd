#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/api/records/WireRecords.h"
#include "framework/crypto/KeyRing.h"
#include "framework/store/DriveMirror.h"

namespace vt::testsupport {

// A fresh mirror in a private temporary folder, removed afterwards, with a key ring to seal names.
class MirrorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vt-mirror-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Signals go to the data folder: keep them inside this test's folder.
        ::setenv("VT_HOME", (dir / "home").c_str(), 1);
        mirror = std::make_unique<DriveMirror>(dir / "drive.sqlite");
    }
    void TearDown() override {
        mirror.reset();
        ::unsetenv("VT_HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A service node with its name sealed under this fixture's keys.
    RemoteNode remote(const std::string& id, const std::optional<std::string>& parent, const std::string& name,
                      std::int64_t seq, bool folder = false) const {
        RemoteNode n;
        n.id = id;
        n.parentId = parent;
        n.type = folder ? "folder" : "file";
        n.nameEnc = keys.encryptName(name);
        n.nameTag = keys.tag(parent.value_or(""), name);
        n.size = folder ? 0 : 100;
        n.encSize = folder ? 0 : 128;
        n.pieceSize = 1048576;
        if (!folder) {
            n.contentId = "c-" + id;
            n.wrappedKey = "wk-" + id;
        }
        n.version = 1;
        n.mtime = 1000 + seq;
        n.ctime = 1000;
        n.seq = seq;
        return n;
    }
    RemoteNode folder(const std::string& id, const std::optional<std::string>& parent, const std::string& name,
                      std::int64_t seq) const {
        return remote(id, parent, name, seq, true);
    }
    RemoteNode rootNode(std::int64_t seq = 1) const { return folder("root", std::nullopt, "", seq); }

    std::filesystem::path dir;
    KeyRing keys{VTCrypto::randomKey()};
    std::unique_ptr<DriveMirror> mirror;
};

}  // namespace vt::testsupport

#pragma once

// A real mount of the streaming drive for tests: the loopback test service, a device signed in
// with its own data folder and mounted by the volume host (a child process, as in use), and a
// second device of the same account working through its engine in this process. Tools run on
// the mount through the shell. Every test unmounts in its teardown, failed or not.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

#include "testing/MountProcess.h"

namespace vt::mounttest {

using testing::isMountPoint;
using testing::MountProcess;
using testing::q;
using testing::sh;

inline void writeRandomFile(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::size_t chunk = 1 << 20;
    for (std::size_t done = 0; done < bytes; done += chunk) {
        const auto data = crypto::randomBytes(std::min(chunk, bytes - done));
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether this machine lets the tests mount; in CI it must.
inline bool mustMount() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

constexpr int mountNotPermitted = 3;

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            if (mustMount()) FAIL() << "mount tests need root and /dev/fuse";
            GTEST_SKIP() << "mounting is not available here (needs root and /dev/fuse)";
        }
        masterKey_ = base64URL(crypto::randomBytes(32));
        // The other device: the test's own engine, its data folder the process's.
        other_ = std::make_unique<testing::TempHome>("vt-mount-other");
        SettingsStore::update([](DriveSettings& s) { s.uploadSpeed = DriveSettings::UploadSpeed::fast; });
        SessionStore::save(testing::signedInSession(service_, masterKey_, 1'700'000'000'000, "Other Mac"));
        engine_ = Engine::current();
        engine_->sync();
    }

    // A host still serving must end cleanly: a sanitizer's report in it fails the test too.
    void TearDown() override {
        if (host_ && host_->running()) {
            host_->stop(SIGTERM);
            EXPECT_EQ(host_->exitCode(), 0) << host_->output();
        }
    }

    // Mounts the mounted device's drive (again); a fresh data folder the first time. Options
    // given are passed to vt-mount after the fixture's own, so they win.
    void mount(const std::vector<std::string>& options = {}) {
        if (!home_) {
            home_ = std::make_unique<testing::TempFolder>("vt-mount-home");
            ::chmod(home_->path().c_str(), 0700);
            writeSession(home_->path());
            mountpoint_ = std::make_unique<testing::TempFolder>("vt-mount-point");
        }
        host_ = std::make_unique<MountProcess>();
        if (!host_->start(VT_MOUNT_PROGRAM, home_->path(), mountpoint_->path(), options)) {
            const bool refused = host_->exitCode() == mountNotPermitted;
            const std::string output = host_->output();
            host_.reset();
            if (refused && !mustMount()) GTEST_SKIP() << "mounting is not permitted here: " << output;
            FAIL() << "vt-mount did not mount: " << output;
        }
    }

    void writeSession(const std::filesystem::path& home) {
        const std::string saved = std::getenv("VT_HOME") ? std::getenv("VT_HOME") : "";
        ::setenv("VT_HOME", home.c_str(), 1);
        SessionStore::save(testing::signedInSession(service_, masterKey_, 1'700'000'000'000, "Mounted Mac"));
        // Uploads at full speed: a gentle rate would outlast the drain of large files.
        SettingsStore::update([](DriveSettings& s) { s.uploadSpeed = DriveSettings::UploadSpeed::fast; });
        ::setenv("VT_HOME", saved.c_str(), 1);
    }

    std::filesystem::path mnt() const { return mountpoint_->path(); }
    std::filesystem::path home() const { return home_->path(); }
    std::filesystem::path scratch() {
        if (!scratch_) scratch_ = std::make_unique<testing::TempFolder>("vt-mount-scratch");
        return scratch_->path();
    }

    // The other device puts a file of random bytes into a folder of the drive; returns its node.
    LocalNode upload(const std::string& parentId, const std::string& name, std::size_t bytes,
                     std::filesystem::path* kept = nullptr) {
        const auto source = scratch() / ("source-" + std::to_string(++uploads_));
        writeRandomFile(source, bytes);
        if (kept) *kept = source;
        return engine_->upload(source, parentId, name, {});
    }

    testing::TestService service_;
    std::string masterKey_;
    std::unique_ptr<testing::TempHome> other_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<testing::TempFolder> home_;
    std::unique_ptr<testing::TempFolder> mountpoint_;
    std::unique_ptr<testing::TempFolder> scratch_;
    std::unique_ptr<MountProcess> host_;
    int uploads_ = 0;
};

// Mounts the volume; a test that could not mount ends here, failed or skipped.
#define MOUNT(...)                                                               \
    do {                                                                         \
        mount(__VA_ARGS__);                                                      \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return; \
    } while (0)

}  // namespace vt::mounttest

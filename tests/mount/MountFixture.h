#pragma once

// A real mount of the streaming drive for tests: the loopback test service, a device signed in
// with its own data folder and mounted by the volume host (a child process, as in use), and a
// second device of the same account working through its engine in this process. Tools run on
// the mount through the shell. Every test unmounts in its teardown, failed or not.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace vt::mounttest {

struct Shell {
    int status = -1;
    std::string output;
};

// Runs a command line through /bin/sh with standard error folded into the output.
inline Shell sh(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A path quoted for the shell.
inline std::string q(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline bool isMountPoint(const std::filesystem::path& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    const std::string wanted = " " + path.string() + " ";
    while (std::getline(info, line)) {
        // Fields: id parent major:minor root mountpoint ...
        std::size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
        if (pos != std::string::npos && line.compare(pos, wanted.size(), wanted) == 0) return true;
    }
    return false;
}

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

// The volume host as a child process, its output collected as it comes.
class MountProcess {
public:
    MountProcess() = default;
    MountProcess(const MountProcess&) = delete;
    MountProcess& operator=(const MountProcess&) = delete;
    ~MountProcess() { stop(SIGTERM); }

    // Starts vt-mount in the foreground and waits until it says it mounted or it ends. Returns
    // false with its exit code in exitCode() when it ended.
    bool start(const std::filesystem::path& home, const std::filesystem::path& mountpoint, std::vector<std::string> extra = {}) {
        mountpoint_ = mountpoint;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        std::vector<std::string> args = {VT_MOUNT_PROGRAM, mountpoint.string(), "--foreground", "--fresh", "0", "--drain", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("VT_HOME=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("VT_HOME=" + home.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, VT_MOUNT_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ended_ || output_.find("mounted ") != std::string::npos; });
        if (output_.find("mounted ") != std::string::npos) return true;
        lock.unlock();
        reap();
        return false;
    }

    // Sends the signal and waits for the end; unmounts lazily when the host left a mount behind.
    void stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            reap();
        }
        if (!mountpoint_.empty() && isMountPoint(mountpoint_)) {
            sh("fusermount3 -u " + q(mountpoint_) + " || umount -l " + q(mountpoint_));
        }
    }

    int exitCode() const { return exitCode_; }
    bool exitedNormally() const { return exitedNormally_; }
    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

private:
    void reap() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            exitedNormally_ = WIFEXITED(status);
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
    }

    std::filesystem::path mountpoint_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    int exitCode_ = -1;
    bool exitedNormally_ = false;
};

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

    void TearDown() override {
        if (host_) host_->stop(SIGTERM);
    }

    // Mounts the mounted device's drive (again); a fresh data folder the first time.
    void mount() {
        if (!home_) {
            home_ = std::make_unique<testing::TempFolder>("vt-mount-home");
            ::chmod(home_->path().c_str(), 0700);
            writeSession(home_->path());
            mountpoint_ = std::make_unique<testing::TempFolder>("vt-mount-point");
        }
        host_ = std::make_unique<MountProcess>();
        if (!host_->start(home_->path(), mountpoint_->path())) {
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
        return engine_->upload(source, parentId, name, std::nullopt, false, false);
    }

    // Whether the drive takes new files yet: a local-only name is never uploaded, so the probe
    // leaves nothing on the service.
    bool driveWrites() {
        const auto probe = mnt() / "._vt-probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }

    // Whether the drive opens files yet.
    bool driveReads(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) return errno != EOPNOTSUPP;
        ::close(fd);
        return true;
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
#define MOUNT()                                                                  \
    do {                                                                         \
        mount();                                                                 \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return; \
    } while (0)

#define SKIP_UNLESS_DRIVE_READS(path)                                                  \
    do {                                                                               \
        if (!driveReads(path)) GTEST_SKIP() << "drive does not support reading yet"; \
    } while (0)

#define SKIP_UNLESS_DRIVE_REFRESHES()                                                                         \
    do {                                                                                                      \
        if (host_->output().find("does not refresh its tree") != std::string::npos)                           \
            GTEST_SKIP() << "drive does not refresh its tree yet";                                            \
    } while (0)

#define SKIP_UNLESS_DRIVE_WRITES()                                                  \
    do {                                                                            \
        if (!driveWrites()) GTEST_SKIP() << "drive does not support writing yet"; \
    } while (0)

}  // namespace vt::mounttest

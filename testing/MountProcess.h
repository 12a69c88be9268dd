#pragma once

// The volume host as a child process on a real mount, and the shell around it: what the mount
// tests and the mount benchmark share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vt::testing {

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

// The volume host as a child process, its output collected as it comes.
class MountProcess {
public:
    MountProcess() = default;
    MountProcess(const MountProcess&) = delete;
    MountProcess& operator=(const MountProcess&) = delete;
    ~MountProcess() { stop(SIGTERM); }

    // Starts vt-mount in the foreground and waits until it says it mounted or it ends. Returns
    // false with its exit code in exitCode() when it ended.
    bool start(const std::filesystem::path& program, const std::filesystem::path& home, const std::filesystem::path& mountpoint,
               std::vector<std::string> extra = {}) {
        mountpoint_ = mountpoint;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        std::vector<std::string> args = {program.string(), mountpoint.string(), "--foreground", "--fresh", "0", "--drain", "20"};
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
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

    bool running() const { return pid_ > 0; }
    // The host's process id while it runs, -1 otherwise.
    pid_t pid() const { return pid_; }
    int exitCode() const { return exitCode_; }
    bool exitedNormally() const { return exitedNormally_; }
    // The signal that ended the host, 0 when it exited by itself.
    int signal() const { return signal_; }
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
            signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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
    int signal_ = 0;
};

}  // namespace vt::testing

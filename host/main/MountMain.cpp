// Mounts the streaming drive of the data folder's session as a file system.
//
//   vt-mount MOUNTPOINT [--foreground] [--fresh SECONDS] [--cache SECONDS] [--drain SECONDS]
//   vt-mount --data-folder
//
// Without --foreground it returns once the volume is mounted and serves it in the background,
// writing its log to "mount.log" in the data folder. SIGINT, SIGTERM and SIGHUP unmount the
// volume cleanly: the outbox gets up to --drain seconds (default 30) to upload what was
// written. --fresh sets how old the tree may be, in seconds, before opening a folder syncs it;
// --cache how long the kernel may keep names and attributes before asking again (changes the
// drive hears of are passed on to the kernel sooner). --data-folder prints the folder whose
// session would be mounted, without creating it, and ends: scripts need not work it out.
//
// Exit codes: 0 after a clean unmount, 1 on any other failure, 2 for bad usage, 3 when
// mounting is not permitted on this machine.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/store/VTPaths.h"
#include "framework/streaming/StreamingDrive.h"
#include "host/FuseHost.h"
#include "platform/log/Log.h"

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitNotPermitted = 3;

int usage() {
    std::cerr << "usage: vt-mount MOUNTPOINT [--foreground] [--fresh SECONDS] [--cache SECONDS] [--drain SECONDS]\n"
                 "       vt-mount --data-folder\n";
    return exitUsage;
}

bool seconds(const char* text, double& out) {
    if (!text) return false;
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && std::isfinite(out) && out >= 0 && out <= 86400;
}

// The parent half of going to the background: waits for the child to say it has mounted (one
// byte holding the exit code), passing on what it printed before.
int waitForChild(int readyFd) {
    unsigned char code = exitFailure;
    ssize_t got = 0;
    do {
        got = ::read(readyFd, &code, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? code : exitFailure;
}

void report(int readyFd, int code) {
    if (readyFd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(code);
    ssize_t ignored = ::write(readyFd, &byte, 1);
    (void)ignored;
    ::close(readyFd);
}

// Sends the child's output to the log file once it serves in the background.
void detachOutput(const std::filesystem::path& logFile) {
    const int nullFd = ::open("/dev/null", O_RDWR);
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (nullFd >= 0) {
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(logFd >= 0 ? logFd : nullFd, STDOUT_FILENO);
        ::dup2(logFd >= 0 ? logFd : nullFd, STDERR_FILENO);
        if (nullFd > STDERR_FILENO) ::close(nullFd);
    }
    if (logFd > STDERR_FILENO) ::close(logFd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--data-folder") {
        std::cout << vt::VTPaths::sharedLocation().string() << std::endl;
        return 0;
    }
    std::filesystem::path mountpoint;
    bool foreground = false;
    vt::host::HostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--foreground" || arg == "-f") {
            foreground = true;
        } else if (arg == "--fresh") {
            if (!seconds(value(), options.freshness)) return usage();
        } else if (arg == "--cache") {
            if (!seconds(value(), options.cacheSeconds)) return usage();
        } else if (arg == "--drain") {
            if (!seconds(value(), options.drainSeconds)) return usage();
        } else if (!arg.empty() && arg[0] != '-' && mountpoint.empty()) {
            mountpoint = arg;
        } else {
            return usage();
        }
    }
    if (mountpoint.empty()) return usage();
    std::error_code ec;
    mountpoint = std::filesystem::absolute(mountpoint, ec);

    // Pieces are allocated on the transfer and worker threads and freed on others; with an arena
    // per thread, each keeps the megabytes it once held, and a read of a large file leaves the
    // host hundreds of MiB above the reader's budget. A few shared arenas reuse that memory at
    // no cost to the reads. A limit set in the environment is the user's.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);

    // Signals are taken by one thread with sigwait: every thread made from here on inherits the
    // blocked mask, so no worker of the drive or of the session loop is ever interrupted.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Going to the background happens first, before any thread exists; the parent stays until
    // the child has mounted or failed, so every error still reaches the terminal.
    int readyFd = -1;
    if (!foreground) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("vt-mount: pipe");
            return exitFailure;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("vt-mount: fork");
            return exitFailure;
        }
        if (pid > 0) {
            ::close(fds[1]);
            return waitForChild(fds[0]);
        }
        ::close(fds[0]);
        readyFd = fds[1];
        ::setsid();
    }

    const vt::Logger log("app.vantrel", "mount");
    // One host per data folder: two would upload the same outbox entries and undo each other's
    // work. The lock is this process's until it ends, after its drive has shut down.
    const auto dataFolder = vt::VTPaths::shared();
    const auto lockFile = dataFolder / "mount.lock";
    const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0 && errno == EWOULDBLOCK) {
            std::cerr << "vt-mount: another vt-mount is still serving the data folder " << dataFolder.string()
                      << " (it may be finishing its uploads); wait for it to end, then mount again" << std::endl;
        } else {
            std::cerr << "vt-mount: can't lock the data folder " << dataFolder.string() << ": " << std::strerror(errno) << std::endl;
        }
        report(readyFd, exitFailure);
        return exitFailure;
    }
    std::shared_ptr<vt::StreamingDrive> drive;
    try {
        drive = vt::StreamingDrive::create(vt::VTPaths::shared());
        drive->setLog([log](const std::string& line) { log.log(line); });
        drive->activate();
    } catch (const std::exception& error) {
        std::cerr << "vt-mount: can't start the drive: " << error.what() << std::endl;
        report(readyFd, exitFailure);
        return exitFailure;
    }

    auto host = std::make_unique<vt::host::FuseHost>(drive, options);
    try {
        host->mount(mountpoint);
    } catch (const vt::host::MountError& error) {
        std::cerr << "vt-mount: " << error.what() << std::endl;
        host.reset();
        drive->shutdown(0);
        report(readyFd, exitNotPermitted);
        return exitNotPermitted;
    }
    vt::host::FuseHost* hostPtr = host.get();
    // Uploads that finish after the volume is gone still report changes: they find no host.
    struct Relay {
        std::mutex mutex;
        vt::host::FuseHost* host = nullptr;
    };
    auto relay = std::make_shared<Relay>();
    relay->host = hostPtr;
    drive->setOnChange([relay] {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->host) relay->host->treeChanged();
    });
    drive->startBackground(10);

    std::cout << "mounted " << mountpoint.string() << std::endl;
    if (!foreground) {
        detachOutput(vt::VTPaths::shared() / "mount.log");
        report(readyFd, 0);
    }

    std::thread signalWaiter([hostPtr, &stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0) hostPtr->stop();
    });
    const int result = host->serve();
    // Unmounted from outside: the waiter still waits for a signal, so send it one.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    {
        std::lock_guard<std::mutex> lock(relay->mutex);
        relay->host = nullptr;
    }
    host.reset();
    std::cout << "unmounted " << mountpoint.string() << std::endl;
    // Whatever the drain left is safe in the outbox: say so, rather than let it look lost.
    if (const int waiting = drive->pendingUploadCount(); waiting > 0) {
        log.error(std::to_string(waiting) + (waiting == 1 ? " file is" : " files are") +
                  " still waiting to upload; they go up the next time the drive is mounted");
    }
    // Uploads the drain left may still run on worker threads: the process ends here without the
    // libraries' exit-time clean-up, which would pull their state from under those threads. What
    // they were doing is safe in the outbox.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(result == 0 ? 0 : exitFailure);
}

#include "platform/notify/SignalCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"

namespace vt {
namespace {

const Logger& log() {
    static const Logger* l = new Logger("app.vantrel", "signals");
    return *l;
}

}  // namespace

struct SignalCenter::Impl {
    std::filesystem::path folder;
    SerialQueue* queue = nullptr;

    // The registry: guarded by `mutex`, which is held only around the map (and starting the
    // watcher), never while a handler runs.
    std::mutex mutex;
    std::map<std::string, std::vector<std::shared_ptr<std::function<void()>>>, std::less<>> observers;
    std::thread watcher;
    int stopFd = -1;

    void deliver(const std::string& name) {
        std::vector<std::shared_ptr<std::function<void()>>> boxes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = observers.find(name);
            if (it == observers.end()) return;
            boxes = it->second;
        }
        queue->async([boxes = std::move(boxes)] {
            for (const auto& box : boxes) (*box)();
        });
    }

    // Watches the signals folder until stopFd is written. The folder is watched again when it is
    // removed and comes back (the data folder can be deleted while processes run); while it is
    // missing it is looked for every second.
    static constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    void watch(int inotifyFd, int wd) {
        const std::filesystem::path signals = signalsFolder(folder);
        std::vector<char> buf(64 * 1024);
        for (;;) {
            if (wd < 0) {
                // Nothing is made again here (the next post makes the folder); a folder that is
                // gone is only looked for, so a data folder removed on purpose stays removed.
                wd = ::inotify_add_watch(inotifyFd, signals.c_str(), kMask);
            }
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // Without a watch, look again every second for the folder to come back.
            const int ready = ::poll(fds, 2, wd < 0 ? 1000 : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                log().error("watching signals failed");
                return;
            }
            if (fds[1].revents & POLLIN) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotifyFd, buf.data(), buf.size());
            if (n <= 0) continue;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    if (ev->wd == wd) {
                        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotifyFd, wd);
                        wd = -1;
                    }
                    continue;
                }
                if (ev->len == 0) continue;
                const std::string name(ev->name);
                // Our own temporary files and anything else that is not a signal name are skipped.
                if (!isValidName(name) || name.front() == '.') continue;
                deliver(name);
            }
        }
    }
};

SignalCenter::SignalCenter(std::filesystem::path folder, SerialQueue& queue) : impl_(std::make_shared<Impl>()) {
    impl_->folder = std::move(folder);
    impl_->queue = &queue;
}

SignalCenter::~SignalCenter() {
    std::thread watcher;
    int stopFd = -1;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        watcher = std::move(impl_->watcher);
        stopFd = impl_->stopFd;
    }
    if (watcher.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stopFd, &one, sizeof one);
        watcher.join();
    }
    if (stopFd >= 0) ::close(stopFd);
}

const std::filesystem::path& SignalCenter::folder() const { return impl_->folder; }

bool SignalCenter::isValidName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path SignalCenter::signalsFolder(const std::filesystem::path& folder) { return folder / ".signals"; }

void SignalCenter::post(std::string_view name) const { post(impl_->folder, name); }

void SignalCenter::post(const std::filesystem::path& folder, std::string_view name) {
    if (!isValidName(name) || name.front() == '.') {
        log().error("dropped a signal with an invalid name");
        return;
    }
    const std::filesystem::path signals = signalsFolder(folder);
    fs::makePrivateFolders(signals);
    const std::filesystem::path file = signals / std::string(name);
    // Rewriting the file is the signal: closing it after writing wakes every watcher. O_NOFOLLOW
    // keeps a planted link from redirecting the write.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        log().error("could not post signal " + std::string(name));
        return;
    }
    ::close(fd);
}

void SignalCenter::observe(std::string_view name, std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observers[std::string(name)].push_back(std::make_shared<std::function<void()>>(std::move(handler)));
    if (impl_->watcher.joinable()) return;
    const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd < 0 || stopFd < 0) {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (stopFd >= 0) ::close(stopFd);
        log().error("could not watch for signals");
        return;
    }
    // The watch is in place before observe() returns, so a post made right after is seen.
    const std::filesystem::path signals = signalsFolder(impl_->folder);
    fs::makePrivateFolders(signals);
    const int wd = ::inotify_add_watch(inotifyFd, signals.c_str(), Impl::kMask);
    impl_->stopFd = stopFd;
    // The thread holds the shared state, so it never outlives what it reads.
    impl_->watcher = std::thread([impl = impl_, inotifyFd, wd] {
        impl->watch(inotifyFd, wd);
        ::close(inotifyFd);
    });
}

}  // namespace vt

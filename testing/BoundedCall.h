#pragma once

// A call that must not wait on what stands in the drive's folders (a FIFO where a file of the
// drive's own is expected), run so that a fault fails the test instead of hanging it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace vt::testing {

// Runs `call` on a thread of its own and waits for it a bounded time. When it is still waiting
// then, each FIFO is opened and closed again until the call ends, so that a reader stuck on one
// sees an end of file and the thread can be joined. True when the call ended within the bound.
inline bool endsWithoutWaiting(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos) {
    std::packaged_task<void()> task(call);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool inTime = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    runner.join();
    done.get();  // the call's own failure, if any
    return inTime;
}

}  // namespace vt::testing

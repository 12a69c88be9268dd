// A second process for the change-signal tests, working in the data folder that VT_HOME names.
//   store_notify_peer post <name>                posts the signal and exits.
//   store_notify_peer observe <name> <ready-file> observes the signal, creates the ready file, and
//                                                exits 0 once the signal arrived (1 after a minute).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "framework/store/VTNotify.h"
#include "platform/tasks/SerialQueue.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "post" && argc == 3) {
        vt::VTNotify::post(argv[2]);
        return 0;
    }
    if (mode == "observe" && argc == 4) {
        std::atomic<bool> arrived{false};
        std::atomic<bool> onMainQueue{true};
        vt::VTNotify::observe(argv[2], [&] {
            if (!vt::SerialQueue::main().isCurrent()) onMainQueue = false;
            arrived = true;
        });
        std::ofstream(argv[3]) << "ready";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!arrived) std::fprintf(stderr, "store_notify_peer: no signal arrived\n");
        if (!onMainQueue) std::fprintf(stderr, "store_notify_peer: handler ran off the main queue\n");
        return arrived && onMainQueue ? 0 : 1;
    }
    std::fprintf(stderr, "usage: store_notify_peer post <name> | observe <name> <ready-file>\n");
    return 2;
}

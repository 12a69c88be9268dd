#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tasks/SerialQueue.h"

namespace vt {

// Payload-free named signals between the processes that share one data folder. A signal is the
// file "<folder>/.signals/<name>": posting rewrites it, and every process observing the folder
// (through inotify) calls the handlers registered for that name.
//
// Handlers run on the given serial queue, one after another in registration order, once per
// delivery, and never while any lock of the center is held, so a handler may register further
// handlers. Registrations are never removed. Rapid posts of one name may be delivered once.
class SignalCenter {
public:
    explicit SignalCenter(std::filesystem::path folder, SerialQueue& queue = SerialQueue::main());
    // Stops watching; handlers already queued still run.
    ~SignalCenter();
    SignalCenter(const SignalCenter&) = delete;
    SignalCenter& operator=(const SignalCenter&) = delete;

    const std::filesystem::path& folder() const;

    // Posts the signal to every process observing the folder. Never throws; a name that cannot
    // be a file name ("", ".", "..", or holding "/" or NUL) is dropped.
    void post(std::string_view name) const;
    static void post(const std::filesystem::path& folder, std::string_view name);

    // Registers a handler for the name; the first registration starts watching the folder.
    void observe(std::string_view name, std::function<void()> handler);

    static bool isValidName(std::string_view name);
    static std::filesystem::path signalsFolder(const std::filesystem::path& folder);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vt

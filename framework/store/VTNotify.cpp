#include "framework/store/VTNotify.h"

#include <map>
#include <memory>
#include <mutex>

#include "framework/store/VTPaths.h"
#include "platform/notify/SignalCenter.h"

namespace vt {
namespace {

// One center per data folder this process has observed (the folder is fixed in production; tests
// point VT_HOME elsewhere). Never destroyed: their watchers run for the life of the process.
SignalCenter& centerFor(const std::filesystem::path& folder) {
    static std::mutex* mutex = new std::mutex();
    static auto* centers = new std::map<std::filesystem::path, std::unique_ptr<SignalCenter>>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto& slot = (*centers)[folder];
    if (!slot) slot = std::make_unique<SignalCenter>(folder, SerialQueue::main());
    return *slot;
}

}  // namespace

void VTNotify::post(std::string_view name) { SignalCenter::post(VTPaths::shared(), name); }

void VTNotify::observe(std::string_view name, std::function<void()> handler) {
    centerFor(VTPaths::shared()).observe(name, std::move(handler));
}

}  // namespace vt

#include "platform/fileprovider/Manager.h"

#include <mutex>
#include <utility>

namespace vt::fp {
namespace {

// Never destroyed: requests still running on detached workers at exit may look the manager up.
std::mutex& factoryMutex() {
    static auto* m = new std::mutex();
    return *m;
}
Manager::Factory& factory() {
    static auto* f = new Manager::Factory();
    return *f;
}

}  // namespace

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
    Factory f;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        f = factory();
    }
    if (!f) return nullptr;
    return f(domain);
}

void Manager::setFactory(Factory f) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory() = std::move(f);
}

}  // namespace vt::fp

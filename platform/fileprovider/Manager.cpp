#include "platform/fileprovider/Manager.h"

#include <mutex>
#include <utility>

namespace vt::fp {
namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
Manager::Factory& factory() {
    static Manager::Factory f;
    return f;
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

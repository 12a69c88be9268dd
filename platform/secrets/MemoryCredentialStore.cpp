/*
 * Keeps secrets in a map keyed by service and account. set, get and remove take the one mutex,
 * then let a configured failure throw before the map is touched, so a failing call changes
 * nothing.
 */
#include "platform/secrets/MemoryCredentialStore.h"

namespace vt {

// Reads failure_ without locking, so the caller must already hold mutex_, which can't be locked
// twice.
void MemoryCredentialStore::checkFailure() const {
    if (failure_) throw CredentialStoreError(*failure_);
}

void MemoryCredentialStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    checkFailure();
    items_[{service, account}] = secret;
}

std::optional<std::string> MemoryCredentialStore::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    checkFailure();
    auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    checkFailure();
    items_.erase({service, account});
}

void MemoryCredentialStore::failWith(std::optional<CredentialStoreError::Reason> reason) {
    std::lock_guard lock(mutex_);
    failure_ = reason;
}

// Still answers while a failure is set.
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace vt

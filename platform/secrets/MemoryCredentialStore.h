#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secrets/CredentialStore.h"

namespace vt {

// An in-memory credential store for unit tests. It can be told to fail every operation
// with a given reason, to stand in for a store that is unreachable or locked.
class MemoryCredentialStore final : public CredentialStore {
public:
    void set(const std::string& service, const std::string& account, const std::string& secret) override;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void remove(const std::string& service, const std::string& account) override;

    // From now on every operation fails with this reason, or succeeds again when given nothing.
    void failWith(std::optional<CredentialStoreError::Reason> reason);
    // Number of items held.
    std::size_t size() const;

private:
    void checkFailure() const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<CredentialStoreError::Reason> failure_;
};

}  // namespace vt

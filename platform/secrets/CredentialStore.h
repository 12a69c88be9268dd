#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace vt {

// A failure of the secure credential store. Callers classify by reason; what() is the
// user-facing text and never carries the item's secret.
class CredentialStoreError : public Error {
public:
    enum class Reason {
        unavailable,  // no Secret Service reachable in this session
        locked,       // the store is locked and was not unlocked
        failed,       // the store answered, but the request did not succeed
    };

    explicit CredentialStoreError(Reason reason, std::string detail = {});

    Reason reason() const noexcept { return reason_; }
    // The store's own explanation, for logs; empty when there is none.
    const std::string& detail() const noexcept { return detail_; }

private:
    Reason reason_;
    std::string detail_;
};

// The system's secure credential store: generic password items, each named by a service and
// an account. Secrets are kept only there; no implementation falls back to a plain file.
// Every operation may block on the store and is safe to call from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Adds the item, or replaces the secret of the item with the same service and account.
    virtual void set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // The item's secret, or nothing when the store holds no such item.
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    // Removes the item; removing an item that does not exist succeeds.
    virtual void remove(const std::string& service, const std::string& account) = 0;

    // The store of the user's session (the Secret Service over D-Bus).
    static std::shared_ptr<CredentialStore> system();
};

}  // namespace vt

#pragma once

#include "platform/secrets/CredentialStore.h"

namespace vt {

// The credential store over the freedesktop Secret Service (GNOME Keyring, KeePassXC and
// others) of the user's D-Bus session, through libsecret. Items go into the default
// collection under the schema "app.vantrel.Credential" with the attributes "service" and
// "account". When no Secret Service can be reached every operation fails with
// CredentialStoreError::Reason::unavailable.
class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore() = default;

    void set(const std::string& service, const std::string& account, const std::string& secret) override;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void remove(const std::string& service, const std::string& account) override;
};

}  // namespace vt

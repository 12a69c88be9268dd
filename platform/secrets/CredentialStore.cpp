#include "platform/secrets/CredentialStore.h"

#include "platform/secrets/SecretServiceStore.h"

namespace vt {

namespace {

std::string textFor(CredentialStoreError::Reason reason) {
    switch (reason) {
    case CredentialStoreError::Reason::unavailable:
        return "Vantrel can't reach the system's secure credential store. Make sure a Secret Service "
               "(such as GNOME Keyring) is running in your session and try again.";
    case CredentialStoreError::Reason::locked:
        return "The system's secure credential store is locked. Unlock it and try again.";
    case CredentialStoreError::Reason::failed:
        break;
    }
    return "The system's secure credential store couldn't complete the request.";
}

}  // namespace

CredentialStoreError::CredentialStoreError(Reason reason, std::string detail)
    : Error(textFor(reason)), reason_(reason), detail_(std::move(detail)) {}

std::shared_ptr<CredentialStore> CredentialStore::system() {
    // The backend keeps no state of its own, so one shared instance serves every caller. Never
    // destroyed: a detached worker may still ask for it while the process exits.
    static const auto* store = new std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>());
    return *store;
}

}  // namespace vt

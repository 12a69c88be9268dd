#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Identifiers.h"

namespace vt::fp {

// The system's side of one domain as the extension may call it. The system makes it; the
// extension asks for it with forDomain() and may get none.
class Manager {
public:
    virtual ~Manager() = default;

    // The folder for the domain's temporary and materialised files; throws when there is none.
    virtual std::filesystem::path temporaryDirectoryURL() = 0;
    // Asks the system to enumerate the container again (the working set, typically).
    virtual void signalEnumerator(const ItemIdentifier& container,
                                  std::function<void(std::optional<Error>)> completion) = 0;
    // Asks the system to download the item, or the range of it when one is given.
    virtual void requestDownloadForItem(const ItemIdentifier& identifier, std::optional<ByteRange> range,
                                        std::function<void(std::optional<Error>)> completion) = 0;

    // The manager of the domain; none when the system gives none.
    static std::shared_ptr<Manager> forDomain(const Domain& domain);

    // The system side installs how managers are found (a null function: there are none).
    using Factory = std::function<std::shared_ptr<Manager>(const Domain&)>;
    static void setFactory(Factory factory);
};

}  // namespace vt::fp

#include "VantrelFileProvider/FileProviderExtension.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/store/VTPaths.h"

namespace vt {

const Logger& extensionLog() {
    static const Logger logger("app.vantrel", "fileprovider");
    return logger;
}

FileProviderExtension::FileProviderExtension(fp::Domain domain) : domain_(std::move(domain)) {
    manager_ = fp::Manager::forDomain(domain_);
    std::shared_ptr<DriveMirror> mirror;
    try {
        mirror = std::make_shared<DriveMirror>(VTPaths::shared() / "drive.sqlite");
    } catch (const std::exception& e) {
        throw ExtensionStartupError(std::string("Vantrel can't open its database: ") + e.what());
    }
    provider_ = std::make_unique<VTProvider>(std::move(mirror));

    const std::shared_ptr<fp::Manager> manager = manager_;
    provider_->temporaryDirectory = [manager]() -> std::filesystem::path {
        if (manager) {
            try {
                return manager->temporaryDirectoryURL();
            } catch (...) {
                // No folder from the system: the process's own private one serves.
            }
        }
        return VTProvider::defaultTemporaryDirectory();
    };
    provider_->signal = [manager] {
        if (manager) manager->signalEnumerator(fp::ItemIdentifier::workingSet(), [](std::optional<fp::Error>) {});
    };
    provider_->requestDownload = [manager](const std::string& nodeId) {
        if (manager) {
            manager->requestDownloadForItem(VTItem::identifier(nodeId), std::nullopt,
                                            [](std::optional<fp::Error>) {});
        }
    };
    extensionLog().info("extension started for domain " + domain_.identifier);
}

void FileProviderExtension::invalidate() { extensionLog().info("extension invalidated"); }

std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                          ItemCompletion completion) {
    auto progress = fp::Progress::make(1);
    VTProvider* provider = provider_.get();
    run<std::shared_ptr<VTItem>>(
        progress, [provider, identifier] { return provider->item(identifier); },
        [completion = std::move(completion), progress](std::optional<std::shared_ptr<VTItem>> value,
                                                       std::optional<fp::Error> error) {
            if (value) {
                completion(std::move(*value), std::nullopt);
            } else {
                completion(nullptr, std::move(error));
            }
            progress->setCompletedUnitCount(1);
        });
    return progress;
}

}  // namespace vt

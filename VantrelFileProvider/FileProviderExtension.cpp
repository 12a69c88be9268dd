/*
 * Adapts the system's file provider requests to calls on one shared VTProvider. The constructor
 * opens the mirror, builds the provider on it and points the provider's callbacks at the domain's
 * manager. Each request method here then makes a progress, copies what the operation needs into a
 * closure and hands that to run with an adapted completion, returning the progress while the task
 * may still be working. The adapters turn run's pair of value and error, of which exactly one is
 * set, into the argument list the system's handler takes.
 */
#include "VantrelFileProvider/FileProviderExtension.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/store/VTPaths.h"

namespace vt {

// The first call constructs the logger. C++ runs the initialisation of a function's static once
// even when several tasks reach it at the same moment, so no lock is needed.
const Logger& extensionLog() {
    // Never destroyed: requests finishing on detached workers may still log while the process exits.
    static const auto* logger = new Logger("app.vantrel", "fileprovider");
    return *logger;
}

FileProviderExtension::FileProviderExtension(fp::Domain domain) : domain_(std::move(domain)) {
    // Uses the member because the parameter has already been moved from.
    manager_ = fp::Manager::forDomain(domain_);
    std::shared_ptr<DriveMirror> mirror;
    try {
        // Path and database failures derived from std::exception leave the constructor as
        // ExtensionStartupError with the cause appended; anything else thrown here passes through
        // unchanged.
        mirror = std::make_shared<DriveMirror>(VTPaths::shared() / "drive.sqlite");
    } catch (const std::exception& e) {
        throw ExtensionStartupError(std::string("Vantrel can't open its database: ") + e.what());
    }
    provider_ = std::make_shared<VTProvider>(std::move(mirror));

    // The callbacks below capture this local copy and not `this`. Running requests keep the
    // provider alive after the extension is gone, so a callback that reached through the extension
    // could touch a destroyed object.
    const std::shared_ptr<fp::Manager> manager = manager_;
    provider_->temporaryDirectory = [manager]() -> std::filesystem::path {
        // A missing manager and a throwing one end the same way, at the default folder below, so
        // the caller sees no failure from the manager.
        if (manager) {
            try {
                return manager->temporaryDirectoryURL();
            } catch (...) {
                // No folder from the system: the process's own private one serves.
            }
        }
        return VTProvider::defaultTemporaryDirectory();
    };
    // The callback carries no container, so the working set is signalled. The empty handler drops
    // any error the manager reports.
    provider_->signal = [manager] {
        if (manager) manager->signalEnumerator(fp::ItemIdentifier::workingSet(), [](std::optional<fp::Error>) {});
    };
    // The provider speaks in node ids and the manager in item identifiers, so the id is converted
    // on the way. The outcome of the request is dropped here too.
    provider_->requestDownload = [manager](const std::string& nodeId) {
        if (manager) {
            manager->requestDownloadForItem(VTItem::identifier(nodeId), std::nullopt,
                                            [](std::optional<fp::Error>) {});
        }
    };
    extensionLog().info("extension started for domain " + domain_.identifier);
}

// Cancels nothing: tasks already running hold their own reference to the provider and go on to
// their completions.
void FileProviderExtension::invalidate() { extensionLog().info("extension invalidated"); }

std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                          ItemCompletion completion) {
    auto progress = fp::Progress::make(1);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    // The identifier is captured by copy, since the caller's reference may be gone by the time the
    // task runs.
    run<std::shared_ptr<VTItem>>(
        progress, [provider, identifier] { return provider->item(identifier); },
        [completion = std::move(completion), progress](std::optional<std::shared_ptr<VTItem>> value,
                                                       std::optional<fp::Error> error) {
            if (value) {
                completion(std::move(*value), std::nullopt);
            } else {
                completion(nullptr, std::move(error));
            }
            // Reached on success and on failure alike, so a failed lookup also ends at 1 of 1. The
            // handler is called first.
            progress->setCompletedUnitCount(1);
        });
    return progress;
}

namespace {

// The completion of a creation or modification: the item and nothing more to upload or fetch.
auto changeDone(fp::ReplicatedExtension::ChangeCompletion completion) {
    // Takes no progress, unlike plainDone: in createItem and modifyItem the provider is handed the
    // progress itself, and nothing is counted here.
    return [completion = std::move(completion)](std::optional<std::shared_ptr<VTItem>> value,
                                                std::optional<fp::Error> error) {
        if (value) {
            completion(std::move(*value), fp::ItemFields::none, false, std::nullopt);
        } else {
            completion(nullptr, fp::ItemFields::none, false, std::move(error));
        }
    };
}

// The completion of a request without a value; the progress is complete afterwards.
auto plainDone(fp::ReplicatedExtension::Completion completion, std::shared_ptr<fp::Progress> progress) {
    return [completion = std::move(completion), progress = std::move(progress)](
               std::optional<std::monostate>, std::optional<fp::Error> error) {
        // Success has no value to pass on: run leaves the error empty, and the handler reads that
        // as done.
        completion(std::move(error));
        progress->setCompletedUnitCount(1);
    };
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                                                const std::optional<std::filesystem::path>& contents,
                                                                fp::CreateItemOptions options, const fp::Request&,
                                                                ChangeCompletion completion) {
    auto progress = fp::Progress::make(100);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    // Of all the creation options this is the one passed on; the rest do not reach the provider.
    const bool mayAlreadyExist = fp::contains(options, fp::CreateItemOptions::mayAlreadyExist);
    // The closure owns a reference to the progress as well as the provider, which keeps the
    // `*progress` given to create valid for the whole call, even if the caller lets go of the
    // returned pointer.
    run<std::shared_ptr<VTItem>>(
        progress,
        [provider, itemTemplate = std::move(itemTemplate), fields, contents, mayAlreadyExist, progress] {
            return provider->create(*itemTemplate, fields, contents, mayAlreadyExist, *progress);
        },
        changeDone(std::move(completion)));
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                const fp::ItemVersion& baseVersion,
                                                                fp::DeleteItemOptions options, const fp::Request&,
                                                                Completion completion) {
    auto progress = fp::Progress::make(1);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    const bool recursive = fp::contains(options, fp::DeleteItemOptions::recursive);
    // With std::monostate as T, run calls the operation for its effect alone and fills in the
    // value itself, so deleteItem signals failure just by throwing.
    run<std::monostate>(
        progress,
        [provider, identifier, baseVersion, recursive] { provider->deleteItem(identifier, baseVersion, recursive); },
        plainDone(std::move(completion), progress));
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::performAction(const std::string& actionIdentifier,
                                                                   const std::vector<fp::ItemIdentifier>& items,
                                                                   Completion completion) {
    auto progress = fp::Progress::make(1);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    // The whole list goes to the provider in one call, so an exception for one item becomes the
    // single error reported for the entire action.
    run<std::monostate>(
        progress, [provider, actionIdentifier, items] { provider->perform(actionIdentifier, items); },
        plainDone(std::move(completion), progress));
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(fp::ItemPtr item, const fp::ItemVersion& baseVersion,
                                                                fp::ItemFields changedFields,
                                                                const std::optional<std::filesystem::path>& contents,
                                                                fp::ModifyItemOptions, const fp::Request&,
                                                                ChangeCompletion completion) {
    auto progress = fp::Progress::make(100);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    // Only the content version of the base is passed on, whereas deleteItem passes the base
    // version whole. The modify options are not used.
    run<std::shared_ptr<VTItem>>(
        progress,
        [provider, item = std::move(item), base = baseVersion.contentVersion, changedFields, contents, progress] {
            return provider->modify(*item, changedFields, contents, *progress, base);
        },
        changeDone(std::move(completion)));
    return progress;
}

}  // namespace vt

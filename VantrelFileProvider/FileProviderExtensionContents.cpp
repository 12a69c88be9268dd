/*
 * Serves the reading side of the extension: listing a container and fetching a file whole or in
 * part. Listing is handed to a new enumerator that shares the provider, while both fetches go
 * through run and unpack the provider's result into the system's handler. The two fetches differ
 * in who moves the progress: the provider does for a whole file, the completion does for a range.
 */
#include <memory>
#include <optional>
#include <utility>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "VantrelFileProvider/VTEnumerator.h"

namespace vt {

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(const fp::ItemIdentifier& container,
                                                                  const fp::Request&) {
    // Each call gives a separate enumerator with its own listing cache. Its shared pointer keeps
    // the provider alive independently of this extension.
    return std::make_shared<VTEnumerator>(container, provider_);
}

// The requested version is ignored: the handler gets whatever content and item the provider
// returns.
std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   const std::optional<fp::ItemVersion>&,
                                                                   const fp::Request&, FetchCompletion completion) {
    auto progress = fp::Progress::make(100);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    run<VTProvider::Materialised>(
        progress,
        // The progress is the back end's to size and advance.
        [provider, identifier, progress] { return provider->fetchContents(identifier, *progress); },
        [completion = std::move(completion)](std::optional<VTProvider::Materialised> value,
                                             std::optional<fp::Error> error) {
            if (value) {
                completion(std::move(value->url), std::move(value->item), std::nullopt);
            } else {
                completion(std::nullopt, nullptr, std::move(error));
            }
        });
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchPartialContents(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>&, const fp::Request&,
    fp::ByteRange minimalRange, std::int64_t alignment, fp::FetchContentsOptions, PartialFetchCompletion completion) {
    // One unit suffices because the provider is not given this progress, so there are no
    // intermediate steps to show.
    auto progress = fp::Progress::make(1);
    // The request holds the provider: the system may drop the extension before it ends.
    std::shared_ptr<VTProvider> provider = provider_;
    run<VTProvider::PartialMaterialised>(
        progress,
        [provider, identifier, minimalRange, alignment] {
            return provider->fetchPartialContents(identifier, minimalRange, alignment);
        },
        [completion = std::move(completion), progress](std::optional<VTProvider::PartialMaterialised> value,
                                                       std::optional<fp::Error> error) {
            if (value) {
                // The range reported is the one the provider returned, which need not equal
                // minimalRange.
                completion(std::move(value->url), std::move(value->item), value->range,
                           fp::MaterializationFlags::none, std::nullopt);
            } else {
                // The handler's range argument is not optional, so a failure fills it with an
                // empty range beside the error.
                completion(std::nullopt, nullptr, fp::ByteRange(0, 0), fp::MaterializationFlags::none,
                           std::move(error));
            }
            progress->setCompletedUnitCount(1);
        });
    return progress;
}

}  // namespace vt

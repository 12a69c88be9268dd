/*
 * Defines the calls an extension answers, as virtual methods with defaults, so a subclass
 * overrides just the requests it supports. A request takes its completion by value and returns a
 * shared Progress, through which the caller can follow or cancel the work while the result travels
 * through the completion. enumerator() is the exception: it returns its result directly and
 * reports failure by throwing.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/Enumeration.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Options.h"
#include "platform/fileprovider/Progress.h"

namespace vt::fp {

// What the system calls on an extension of a replicated domain. Each request with a completion
// returns its progress at once and calls the completion later, exactly once, on any thread.
// Requests an extension does not take up complete with the feature-unsupported error.
class ReplicatedExtension {
public:
    using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
    using FetchCompletion =
        std::function<void(std::optional<std::filesystem::path> url, ItemPtr item, std::optional<Error> error)>;
    using PartialFetchCompletion =
        std::function<void(std::optional<std::filesystem::path> url, ItemPtr item, ByteRange range,
                           MaterializationFlags flags, std::optional<Error> error)>;
    // The item, the fields still to upload, whether the system should fetch the contents again.
    using ChangeCompletion =
        std::function<void(ItemPtr item, ItemFields pending, bool shouldFetchContent, std::optional<Error> error)>;
    using Completion = std::function<void(std::optional<Error> error)>;

    // Virtual so that a subclass deleted through a pointer to this class is destroyed whole.
    virtual ~ReplicatedExtension() = default;

    // Does nothing by default; a subclass that holds resources or running work can override it.
    virtual void invalidate() {}

    // The identifier and the request come by reference, so an override that finishes on another
    // task must copy what it needs before it returns. The same holds for the reference parameters
    // of the requests below.
    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completion);
    // Throws an Error when the container cannot be listed.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request);
    // The version may be absent, so an override must check it before reading its bytes.
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    const std::optional<ItemVersion>& version, const Request& request,
                                                    FetchCompletion completion);
    virtual std::shared_ptr<Progress> fetchPartialContents(const ItemIdentifier& identifier,
                                                           const std::optional<ItemVersion>& version,
                                                           const Request& request, ByteRange minimalRange,
                                                           std::int64_t alignment, FetchContentsOptions options,
                                                           PartialFetchCompletion completion);
    // The template is shared and const: an override may keep the pointer but can't change the item
    // through it. Test fields with contains(), since several bits may be set at once, as in
    // contents | filename, which is 3.
    virtual std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                                 const std::optional<std::filesystem::path>& contents,
                                                 CreateItemOptions options, const Request& request,
                                                 ChangeCompletion completion);
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                                 DeleteItemOptions options, const Request& request,
                                                 Completion completion);
    // One completion answers for the whole list, with a single optional error and no place for a
    // result per item.
    virtual std::shared_ptr<Progress> performAction(const std::string& actionIdentifier,
                                                    const std::vector<ItemIdentifier>& items, Completion completion);
    // The contents path is optional, apart from what changedFields says, so check that it is there
    // before opening it.
    virtual std::shared_ptr<Progress> modifyItem(ItemPtr item, const ItemVersion& baseVersion, ItemFields changedFields,
                                                 const std::optional<std::filesystem::path>& contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 ChangeCompletion completion);
};

}  // namespace vt::fp

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Item.h"

namespace vt::fp {

// Receives one page of a listing. Exactly one of the two finish calls ends the page.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerate(std::vector<ItemPtr> items) = 0;
    // `nextPage` absent: the listing is complete.
    virtual void finishEnumerating(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives one batch of changes. Exactly one of the two finish calls ends the batch.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdate(std::vector<ItemPtr> items) = 0;
    virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

// Lists one container and reports the changes since an anchor. Every call returns at once and
// reports later, once, through the observer or the handler it was given.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

}  // namespace vt::fp

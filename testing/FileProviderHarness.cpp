/*
 * Drives an extension's asynchronous calls from a test and turns each into a value to wait for. A
 * request gets a fresh CompletionSlot, shared by the callback handed to the extension, the Pending
 * given to the caller and the harness's list of requests, so a callback may arrive before the call
 * returns, later or on another thread. Enumerations go through observers that gather items until a
 * finish call puts the whole result into such a slot. Surplus completions and calls on finished
 * observers are collected on the way and reported by violations(). The recording manager and its
 * installation stand on the other side, answering what the extension asks of the system.
 */
#include "testing/FileProviderHarness.h"

#include <utility>

namespace vt::testing {

std::string describeItem(const fp::Item& item) {
    std::string out;
    auto line = [&out](const std::string& key, const std::string& value) { out += key + ": " + value + "\n"; };
    // Writes a date as seconds with three decimals, or "-" when there is none. Adding 1000 and
    // dropping the first digit keeps the leading zeros of the milliseconds: for 5007 ms the parts
    // are 5 and 1007, which gives "5.007".
    auto seconds = [](const std::optional<fp::Date>& d) {
        if (!d) return std::string("-");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->time_since_epoch()).count();
        return std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    };
    line("identifier", item.itemIdentifier().rawValue());
    line("parent", item.parentItemIdentifier().rawValue());
    line("filename", item.filename());
    line("contentType", item.contentType() ? item.contentType()->identifier() : "-");
    line("documentSize", item.documentSize() ? std::to_string(*item.documentSize()) : "-");
    line("childItemCount", item.childItemCount() ? std::to_string(*item.childItemCount()) : "-");
    line("creationDate", seconds(item.creationDate()));
    line("contentModificationDate", seconds(item.contentModificationDate()));
    const auto version = item.itemVersion();
    line("contentVersion", version.contentVersion);
    line("metadataVersion", version.metadataVersion);
    line("capabilities", std::to_string(fp::rawValue(item.capabilities())));
    line("fileSystemFlags", std::to_string(fp::rawValue(item.fileSystemFlags())));
    line("contentPolicy", std::to_string(static_cast<std::int64_t>(item.contentPolicy())));
    for (const auto& [key, value] : item.userInfo()) {
        std::string text;
        // The get_if tests return null for a type that is not held, so the last branch is reached
        // with neither a bool nor an integer and std::get takes the value as a string. std::get
        // would throw for a further type, so one added to the variant needs its own branch here.
        if (const bool* b = std::get_if<bool>(&value)) text = *b ? "true" : "false";
        else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) text = std::to_string(*i);
        else text = std::get<std::string>(value);
        line("userInfo." + key, text);
    }
    return out;
}

fp::ItemIdentifier identifierFromText(const std::string& text) {
    if (text == "root") return fp::ItemIdentifier::rootContainer();
    if (text == "trash") return fp::ItemIdentifier::trashContainer();
    if (text == "working-set") return fp::ItemIdentifier::workingSet();
    // Text that is none of the three words becomes the raw identifier unchanged, with no check
    // that such an item exists.
    return fp::ItemIdentifier(text);
}

std::string describeError(const fp::Error& error) {
    return error.domain() + " " + std::to_string(error.code()) + ": " + error.what();
}

// ---- RecordingManager ----

std::filesystem::path RecordingManager::temporaryDirectoryURL() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Thrown with the lock held; the guard releases it as the exception leaves, so later calls are
    // not blocked.
    if (temporaryDirectoryFails_) throw fp::Error::fileProvider(fp::ErrorCode::cannotSynchronize);
    return temporaryDirectory_;
}

// Records the container and reports success at once, on the caller's thread and before returning.
// Nothing is enumerated in answer to the signal.
void RecordingManager::signalEnumerator(const fp::ItemIdentifier& container,
                                        std::function<void(std::optional<fp::Error>)> completion) {
    {
        // The lock ends with this block, before the completion runs. The mutex is not recursive,
        // so a completion that called signals() or signalled again would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        signals_.push_back(container);
    }
    if (completion) completion(std::nullopt);
}

// Records the request and reports success without downloading anything. An absent range is kept as
// absent, so a test can tell it from an explicit one. As with signals, the completion runs after
// the lock is released.
void RecordingManager::requestDownloadForItem(const fp::ItemIdentifier& identifier, std::optional<fp::ByteRange> range,
                                              std::function<void(std::optional<fp::Error>)> completion) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        downloads_.push_back(DownloadRequest{identifier, range});
    }
    if (completion) completion(std::nullopt);
}

void RecordingManager::setTemporaryDirectoryFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force until set again; clear() empties the recorded calls but leaves this switch
    // alone.
    temporaryDirectoryFails_ = fails;
}

std::vector<fp::ItemIdentifier> RecordingManager::signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while the extension's
    // threads add more signals.
    return signals_;
}

std::vector<RecordingManager::DownloadRequest> RecordingManager::downloadRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_;
}

void RecordingManager::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.clear();
    downloads_.clear();
}

ManagerInstallation::ManagerInstallation(std::shared_ptr<fp::Manager> manager) {
    if (manager) {
        // The lambda holds its own shared pointer, so the manager stays alive while the factory is
        // installed even if the test drops its own. The domain is ignored: they all get the same
        // manager.
        fp::Manager::setFactory([manager](const fp::Domain&) { return manager; });
    } else {
        fp::Manager::setFactory(nullptr);
    }
}

// Sets the factory to null instead of restoring an earlier one, so two installations must not
// overlap: the end of either leaves no manager for both.
ManagerInstallation::~ManagerInstallation() { fp::Manager::setFactory(nullptr); }

// ---- requests ----

template <typename R>
SystemHarness::Pending<R> SystemHarness::track(std::shared_ptr<fp::Progress> progress,
                                               std::shared_ptr<CompletionSlot<R>> slot, const char* what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list holds slots of different result types, so each is reduced to a function that
        // reads its call count. The function also keeps the slot alive, so a second completion is
        // still counted after the caller has dropped its Pending. Registering after the extension
        // was called loses nothing, since the count lives in the slot.
        requests_.emplace_back(what, [slot] { return slot->calls(); });
    }
    return Pending<R>{std::move(progress), std::move(slot), limit_};
}

SystemHarness::Pending<SystemHarness::ItemResult> SystemHarness::startItem(const fp::ItemIdentifier& identifier) {
    // Shared ownership lets the callback outlast this function and the caller's wait: a completion
    // that comes after a timeout still finds a valid slot.
    auto slot = std::make_shared<CompletionSlot<ItemResult>>();
    auto progress = extension_.item(identifier, fp::Request{}, [slot](fp::ItemPtr item, std::optional<fp::Error> error) {
        slot->complete(ItemResult{std::move(item), std::move(error)});
    });
    return track(std::move(progress), slot, "item");
}

SystemHarness::Pending<SystemHarness::FetchResult> SystemHarness::startFetchContents(
    const fp::ItemIdentifier& identifier, std::optional<fp::ItemVersion> version) {
    auto slot = std::make_shared<CompletionSlot<FetchResult>>();
    auto progress = extension_.fetchContents(
        identifier, version, fp::Request{},
        [slot](std::optional<std::filesystem::path> url, fp::ItemPtr item, std::optional<fp::Error> error) {
            slot->complete(FetchResult{std::move(url), std::move(item), std::move(error)});
        });
    return track(std::move(progress), slot, "fetchContents");
}

SystemHarness::Pending<SystemHarness::PartialFetchResult> SystemHarness::startFetchPartialContents(
    const fp::ItemIdentifier& identifier, fp::ByteRange range, std::int64_t alignment,
    std::optional<fp::ItemVersion> version) {
    auto slot = std::make_shared<CompletionSlot<PartialFetchResult>>();
    auto progress = extension_.fetchPartialContents(
        identifier, version, fp::Request{}, range, alignment, fp::FetchContentsOptions::none,
        [slot](std::optional<std::filesystem::path> url, fp::ItemPtr item, fp::ByteRange got,
               fp::MaterializationFlags flags, std::optional<fp::Error> error) {
            // The range stored is the one the extension reports back, not the one asked for, so a
            // test can compare the two.
            slot->complete(PartialFetchResult{std::move(url), std::move(item), got, flags, std::move(error)});
        });
    return track(std::move(progress), slot, "fetchPartialContents");
}

SystemHarness::Pending<SystemHarness::ChangeResult> SystemHarness::startCreateItem(
    fp::ItemPtr itemTemplate, fp::ItemFields fields, std::optional<std::filesystem::path> contents,
    fp::CreateItemOptions options) {
    auto slot = std::make_shared<CompletionSlot<ChangeResult>>();
    auto progress = extension_.createItem(
        std::move(itemTemplate), fields, contents, options, fp::Request{},
        [slot](fp::ItemPtr item, fp::ItemFields pending, bool refetch, std::optional<fp::Error> error) {
            // Pending fields and the refetch flag are stored as answered; the harness does not act
            // on them by sending the remaining fields or fetching the content.
            slot->complete(ChangeResult{std::move(item), pending, refetch, std::move(error)});
        });
    return track(std::move(progress), slot, "createItem");
}

SystemHarness::Pending<SystemHarness::PlainResult> SystemHarness::startDeleteItem(const fp::ItemIdentifier& identifier,
                                                                                  fp::ItemVersion baseVersion,
                                                                                  fp::DeleteItemOptions options) {
    auto slot = std::make_shared<CompletionSlot<PlainResult>>();
    auto progress = extension_.deleteItem(identifier, baseVersion, options, fp::Request{},
                                          [slot](std::optional<fp::Error> error) {
                                              // With no other result to carry, an empty error is
                                              // what marks success.
                                              slot->complete(PlainResult{std::move(error)});
                                          });
    return track(std::move(progress), slot, "deleteItem");
}

SystemHarness::Pending<SystemHarness::PlainResult> SystemHarness::startPerformAction(
    const std::string& action, std::vector<fp::ItemIdentifier> items) {
    auto slot = std::make_shared<CompletionSlot<PlainResult>>();
    auto progress = extension_.performAction(action, items, [slot](std::optional<fp::Error> error) {
        slot->complete(PlainResult{std::move(error)});
    });
    return track(std::move(progress), slot, "performAction");
}

SystemHarness::Pending<SystemHarness::ChangeResult> SystemHarness::startModifyItem(
    fp::ItemPtr item, fp::ItemVersion baseVersion, fp::ItemFields changed,
    std::optional<std::filesystem::path> contents, fp::ModifyItemOptions options) {
    auto slot = std::make_shared<CompletionSlot<ChangeResult>>();
    auto progress = extension_.modifyItem(
        std::move(item), baseVersion, changed, contents, options, fp::Request{},
        [slot](fp::ItemPtr result, fp::ItemFields pending, bool refetch, std::optional<fp::Error> error) {
            slot->complete(ChangeResult{std::move(result), pending, refetch, std::move(error)});
        });
    return track(std::move(progress), slot, "modifyItem");
}

// ---- enumeration ----

namespace {

using Violations = std::shared_ptr<std::vector<std::string>>;
using ViolationsMutex = std::shared_ptr<std::mutex>;

// Called with an observer's state mutex held, so the order is state mutex first, then this one.
// Code holding this mutex must not call into an observer.
void note(const Violations& violations, const ViolationsMutex& mutex, std::string what) {
    std::lock_guard<std::mutex> lock(*mutex);
    violations->push_back(std::move(what));
}

// What both observers share: calls are collected until one finish call ends them; anything
// after that is a broken promise.
template <typename R>
class FinishOnce {
public:
    FinishOnce(Violations violations, ViolationsMutex mutex, const char* what)
        : violations_(std::move(violations)), mutex_(std::move(mutex)), what_(what) {}

    // Completed at most once, since finish() turns back every call after the first; waiting on it
    // gives the finished result.
    CompletionSlot<R> slot;

protected:
    template <typename F>
    void add(const char* call, F change) {
        // Held while the change runs, so calls from several threads are applied one after another.
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A late call is noted but still applied to result_. The caller's result does not change,
        // because the slot received its own copy at the finish.
        if (finished_) note(violations_, mutex_, std::string(call) + " after " + what_ + " was finished");
        change(result_);
    }
    template <typename F>
    void finish(F set) {
        R copy;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (finished_) {
                note(violations_, mutex_, std::string(what_) + " was finished twice");
                // The first finish stands: a second one is noted and dropped, even if it brings an
                // error where the first brought success.
                return;
            }
            finished_ = true;
            set(result_);
            copy = result_;
        }
        // Completed after the state mutex is released, so the waiting thread is woken without that
        // lock being held.
        slot.complete(std::move(copy));
    }

private:
    Violations violations_;
    ViolationsMutex mutex_;
    // Kept as a pointer, not copied, so the text must outlive the observer; the string literals
    // passed below do.
    const char* what_;
    std::mutex stateMutex_;
    bool finished_ = false;
    R result_;
};

// Builds one page from any number of didEnumerate calls. Either finish call ends it, and items
// gathered before an error stay in the result beside it.
class PageObserver final : public fp::EnumerationObserver, public FinishOnce<SystemHarness::PageResult> {
public:
    PageObserver(Violations violations, ViolationsMutex mutex)
        : FinishOnce(std::move(violations), std::move(mutex), "a listing page") {}

    void didEnumerate(std::vector<fp::ItemPtr> items) override {
        add("didEnumerate", [&](SystemHarness::PageResult& r) {
            // Counts calls, not items, so a call with an empty list shows up too.
            ++r.didEnumerateCalls;
            for (auto& item : items) r.items.push_back(std::move(item));
        });
    }
    void finishEnumerating(std::optional<fp::Page> nextPage) override {
        finish([&](SystemHarness::PageResult& r) { r.nextPage = std::move(nextPage); });
    }
    void finishEnumeratingWithError(fp::Error error) override {
        finish([&](SystemHarness::PageResult& r) { r.error = std::move(error); });
    }
};

// Builds one change batch the same way. Updates and deletions go to separate lists, so the order
// between the two kinds is not kept. After an error the anchor stays empty and moreComing false.
class BatchObserver final : public fp::ChangeObserver, public FinishOnce<SystemHarness::ChangeBatch> {
public:
    BatchObserver(Violations violations, ViolationsMutex mutex)
        : FinishOnce(std::move(violations), std::move(mutex), "a change batch") {}

    void didUpdate(std::vector<fp::ItemPtr> items) override {
        add("didUpdate", [&](SystemHarness::ChangeBatch& r) {
            ++r.didUpdateCalls;
            for (auto& item : items) r.updated.push_back(std::move(item));
        });
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        add("didDeleteItems", [&](SystemHarness::ChangeBatch& r) {
            ++r.didDeleteCalls;
            for (auto& id : identifiers) r.deleted.push_back(std::move(id));
        });
    }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
        finish([&](SystemHarness::ChangeBatch& r) {
            r.anchor = std::move(anchor);
            r.moreComing = moreComing;
        });
    }
    void finishEnumeratingWithError(fp::Error error) override {
        finish([&](SystemHarness::ChangeBatch& r) { r.error = std::move(error); });
    }
};

}  // namespace

SystemHarness::PageResult SystemHarness::page(const fp::ItemIdentifier& container, const fp::Page& start) {
    std::shared_ptr<fp::Enumerator> enumerator;
    try {
        enumerator = extension_.enumerator(container, fp::Request{});
    } catch (const fp::Error& e) {
        // An fp::Error thrown while getting the enumerator is returned like one reported to the
        // observer, so callers have one place to look. Other exceptions pass through.
        PageResult failed;
        failed.error = e;
        return failed;
    }
    return page(*enumerator, start);
}

SystemHarness::PageResult SystemHarness::page(fp::Enumerator& enumerator, const fp::Page& start) {
    auto observer = std::make_shared<PageObserver>(observerViolations_, observerMutex_);
    enumerator.enumerateItems(observer, start);
    // Throws std::runtime_error when no finish call comes within the limit.
    return observer->slot.wait(limit_);
}

SystemHarness::Listing SystemHarness::list(const fp::ItemIdentifier& container, const fp::Page& start, int maxPages) {
    Listing listing;
    // One enumerator for the whole listing, as the system keeps it.
    std::shared_ptr<fp::Enumerator> enumerator;
    try {
        enumerator = extension_.enumerator(container, fp::Request{});
    } catch (const fp::Error& e) {
        listing.error = e;
        return listing;
    }
    std::optional<fp::Page> next = start;
    // Stops on a missing next page, an error or the page limit. With maxPages 3, pages 1 to 3 are
    // fetched; if the third still names a next page, the loop ends with next set and the check
    // below throws. If it names none, the listing is returned.
    for (int n = 0; next && n < maxPages; ++n) {
        auto result = page(*enumerator, *next);
        for (const auto& item : result.items) listing.items.push_back(item);
        // Must be read before the result is moved into listing.pages below.
        next = result.nextPage;
        if (result.error) listing.error = result.error;
        // A page that ended in an error is kept as well, with whatever items came before it.
        listing.pages.push_back(std::move(result));
        if (listing.error) break;
    }
    if (next && !listing.error) throw std::runtime_error("the listing never ended");
    return listing;
}

// Asks for a single batch; when moreComing is set, going on from the returned anchor is left to
// the caller. Unlike page() and list(), an fp::Error thrown while getting the enumerator reaches
// the caller.
SystemHarness::ChangeBatch SystemHarness::changes(const fp::ItemIdentifier& container, const fp::SyncAnchor& anchor) {
    auto enumerator = extension_.enumerator(container, fp::Request{});
    auto observer = std::make_shared<BatchObserver>(observerViolations_, observerMutex_);
    enumerator->enumerateChanges(observer, anchor);
    return observer->slot.wait(limit_);
}

std::optional<fp::SyncAnchor> SystemHarness::currentAnchor(const fp::ItemIdentifier& container) {
    auto enumerator = extension_.enumerator(container, fp::Request{});
    auto slot = std::make_shared<CompletionSlot<std::optional<fp::SyncAnchor>>>();
    enumerator->currentSyncAnchor([slot](std::optional<fp::SyncAnchor> anchor) { slot->complete(std::move(anchor)); });
    {
        // Registered by hand because track() builds a Pending around a progress object, and this
        // call returns none.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back("currentSyncAnchor", [slot] { return slot->calls(); });
    }
    // An answer without an anchor comes back as an empty optional, while no answer within the
    // limit throws.
    return slot->wait(limit_);
}

std::vector<std::string> SystemHarness::violations() const {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [what, calls] : requests_) {
            const int n = calls();
            // A count of 2 for "item" gives "item completed 2 times". A count of 0 is not listed,
            // since the request may still be running; wait() is what reports a missing completion.
            if (n > 1) out.push_back(what + " completed " + std::to_string(n) + " times");
        }
    }
    // Taken after mutex_ has been released, so the two are never held together here.
    std::lock_guard<std::mutex> lock(*observerMutex_);
    for (const auto& v : *observerViolations_) out.push_back(v);
    return out;
}

}  // namespace vt::testing

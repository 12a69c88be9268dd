#pragma once

// The system's side of the File Provider extension, for tests, benchmarks and the host program:
// drives an extension exactly as the system does and checks that every request completes once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/FileProvider.h"

namespace vt::testing {

// One line per property of an item, as the host program prints it.
std::string describeItem(const fp::Item& item);
// The identifier a person types: "root", "trash" and "working-set" name the containers.
fp::ItemIdentifier identifierFromText(const std::string& text);
// An error as the host program prints it: domain, code and text.
std::string describeError(const fp::Error& error);

// A manager that records what the extension asks of the system.
class RecordingManager final : public fp::Manager {
public:
    struct DownloadRequest {
        fp::ItemIdentifier identifier;
        std::optional<fp::ByteRange> range;
    };

    explicit RecordingManager(std::filesystem::path temporaryDirectory)
        : temporaryDirectory_(std::move(temporaryDirectory)) {}

    std::filesystem::path temporaryDirectoryURL() override;
    void signalEnumerator(const fp::ItemIdentifier& container,
                          std::function<void(std::optional<fp::Error>)> completion) override;
    void requestDownloadForItem(const fp::ItemIdentifier& identifier, std::optional<fp::ByteRange> range,
                                std::function<void(std::optional<fp::Error>)> completion) override;

    // Makes temporaryDirectoryURL() fail, as a system without a folder for the domain does.
    void setTemporaryDirectoryFails(bool fails);
    std::vector<fp::ItemIdentifier> signals() const;
    std::vector<DownloadRequest> downloadRequests() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::filesystem::path temporaryDirectory_;
    bool temporaryDirectoryFails_ = false;
    std::vector<fp::ItemIdentifier> signals_;
    std::vector<DownloadRequest> downloads_;
};

// Makes `manager` the manager of every domain while it lives (none when null).
class ManagerInstallation {
public:
    explicit ManagerInstallation(std::shared_ptr<fp::Manager> manager);
    ~ManagerInstallation();
    ManagerInstallation(const ManagerInstallation&) = delete;
    ManagerInstallation& operator=(const ManagerInstallation&) = delete;
};

// One completion slot: counts calls and keeps the first call's result.
template <typename R>
class CompletionSlot {
public:
    void complete(R result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
            if (calls_ == 1) result_.emplace(std::move(result));
        }
        done_.notify_all();
    }
    // The first call's result; throws when none came within the limit.
    R wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return calls_ > 0; })) {
            throw std::runtime_error("the request never completed");
        }
        return *result_;
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    int calls_ = 0;
    std::optional<R> result_;
};

class SystemHarness {
public:
    struct ItemResult {
        fp::ItemPtr item;
        std::optional<fp::Error> error;
    };
    struct FetchResult {
        std::optional<std::filesystem::path> url;
        fp::ItemPtr item;
        std::optional<fp::Error> error;
    };
    struct PartialFetchResult {
        std::optional<std::filesystem::path> url;
        fp::ItemPtr item;
        fp::ByteRange range;
        fp::MaterializationFlags flags = fp::MaterializationFlags::none;
        std::optional<fp::Error> error;
    };
    struct ChangeResult {
        fp::ItemPtr item;
        fp::ItemFields pending = fp::ItemFields::none;
        bool shouldFetchContent = false;
        std::optional<fp::Error> error;
    };
    struct PlainResult {
        std::optional<fp::Error> error;
    };

    // A request in flight: its progress, and its completion to wait for.
    template <typename R>
    struct Pending {
        std::shared_ptr<fp::Progress> progress;
        std::shared_ptr<CompletionSlot<R>> slot;
        std::chrono::milliseconds limit;
        R wait() const { return slot->wait(limit); }
        void cancel() const { progress->cancel(); }
    };

    struct PageResult {
        std::vector<fp::ItemPtr> items;
        int didEnumerateCalls = 0;
        std::optional<fp::Page> nextPage;
        std::optional<fp::Error> error;
    };
    struct Listing {
        std::vector<fp::ItemPtr> items;
        std::vector<PageResult> pages;
        std::optional<fp::Error> error;  // the error that ended the listing, if any
    };
    struct ChangeBatch {
        std::vector<fp::ItemPtr> updated;
        std::vector<fp::ItemIdentifier> deleted;
        int didUpdateCalls = 0;
        int didDeleteCalls = 0;
        std::optional<fp::SyncAnchor> anchor;
        bool moreComing = false;
        std::optional<fp::Error> error;
    };

    explicit SystemHarness(fp::ReplicatedExtension& extension,
                           std::chrono::milliseconds limit = std::chrono::seconds(60))
        : extension_(extension), limit_(limit) {}

    // ---- requests with a completion ----
    Pending<ItemResult> startItem(const fp::ItemIdentifier& identifier);
    ItemResult item(const fp::ItemIdentifier& identifier) { return startItem(identifier).wait(); }

    Pending<FetchResult> startFetchContents(const fp::ItemIdentifier& identifier,
                                            std::optional<fp::ItemVersion> version = std::nullopt);
    FetchResult fetchContents(const fp::ItemIdentifier& identifier) { return startFetchContents(identifier).wait(); }

    Pending<PartialFetchResult> startFetchPartialContents(const fp::ItemIdentifier& identifier, fp::ByteRange range,
                                                          std::int64_t alignment,
                                                          std::optional<fp::ItemVersion> version = std::nullopt);

    Pending<ChangeResult> startCreateItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                          std::optional<std::filesystem::path> contents,
                                          fp::CreateItemOptions options = fp::CreateItemOptions::none);
    Pending<PlainResult> startDeleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion,
                                         fp::DeleteItemOptions options = fp::DeleteItemOptions::none);
    Pending<PlainResult> startPerformAction(const std::string& action, std::vector<fp::ItemIdentifier> items);
    Pending<ChangeResult> startModifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion, fp::ItemFields changed,
                                          std::optional<std::filesystem::path> contents,
                                          fp::ModifyItemOptions options = fp::ModifyItemOptions::none);

    // ---- enumeration ----
    // One page of a container.
    PageResult page(const fp::ItemIdentifier& container, const fp::Page& page);
    // One page from an enumerator the caller keeps, as the system does across a listing.
    PageResult page(fp::Enumerator& enumerator, const fp::Page& page);
    // Pages through a container from the system's first page until no next page is given.
    Listing list(const fp::ItemIdentifier& container,
                 const fp::Page& start = fp::Page::initialPageSortedByName(), int maxPages = 100000);
    // One change batch from the anchor.
    ChangeBatch changes(const fp::ItemIdentifier& container, const fp::SyncAnchor& anchor);
    std::optional<fp::SyncAnchor> currentAnchor(const fp::ItemIdentifier& container);

    // Every broken promise seen so far: a request completed more than once, an observer that
    // was finished twice or called after it was finished. Empty when all is well.
    std::vector<std::string> violations() const;

private:
    template <typename R>
    Pending<R> track(std::shared_ptr<fp::Progress> progress, std::shared_ptr<CompletionSlot<R>> slot,
                     const char* what);

    fp::ReplicatedExtension& extension_;
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::function<int()>>> requests_;  // what, calls so far
    std::shared_ptr<std::vector<std::string>> observerViolations_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> observerMutex_ = std::make_shared<std::mutex>();
};

}  // namespace vt::testing

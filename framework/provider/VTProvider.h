#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/engine/Engine.h"
#include "framework/engine/EngineCache.h"
#include "framework/provider/VTItem.h"
#include "framework/store/DriveMirror.h"
#include "platform/fileprovider/FileProvider.h"

namespace vt {

// The File Provider back end: every request of the system ends in one of its operations. It
// owns the mirror, caches the engine of the current session, and maps every failure to what
// the system understands. One per process, shared by every request; thread-safe.
class VTProvider final {
public:
    // The answer to a change request: what changed since an anchor, and the new anchor.
    struct ChangeSet {
        std::vector<std::shared_ptr<VTItem>> updated;
        std::vector<fp::ItemIdentifier> deleted;
        std::int64_t anchor = 0;
    };

    // The system's anchor lies ahead of everything the mirror knows.
    class AnchorError : public Error {
    public:
        enum class Case { expired };
        static AnchorError expired() { return AnchorError(Case::expired); }
        Case errorCase() const noexcept { return case_; }
        bool operator==(const AnchorError& other) const noexcept { return case_ == other.case_; }

    private:
        explicit AnchorError(Case c) : Error("The sync anchor is ahead of the local copy."), case_(c) {}
        Case case_;
    };

    using TemporaryDirectory = std::function<std::filesystem::path()>;

    explicit VTProvider(std::shared_ptr<DriveMirror> mirror, TemporaryDirectory temporaryDirectory = nullptr);
    ~VTProvider();
    VTProvider(const VTProvider&) = delete;
    VTProvider& operator=(const VTProvider&) = delete;

    DriveMirror& mirror() const { return *mirror_; }
    const std::shared_ptr<DriveMirror>& sharedMirror() const { return mirror_; }

    // Set once at start-up, before the first request; only read afterwards.
    // The folder for materialised and temporary files.
    TemporaryDirectory temporaryDirectory;
    // Asks the system to enumerate the working set again.
    std::function<void()> signal;
    // Asks the system to download the item of a node.
    std::function<void(const std::string& nodeId)> requestDownload;

    // The private folder used when the system gives none: "Temporary" in the data folder, 0700.
    static std::filesystem::path defaultTemporaryDirectory();

    // The engine of the session in "session.json": the cached one while the session's token and
    // master key stay the same, otherwise a new one. EngineError::signedOut without a session,
    // EngineError::locked without its master key.
    std::shared_ptr<Engine> engine();

    // What the system receives for a failure: its own errors unchanged, the engine's, the
    // service's and cancellation mapped to its codes, everything else handed over as it is.
    static fp::Error fpError(std::exception_ptr failure);

    // Names never synced: the file browser's own bookkeeping files.
    static bool isExcluded(std::string_view name);

    // The node id under which a new or moved item goes. The trash refuses (cannotSynchronize).
    std::string parentNodeId(const fp::ItemIdentifier& parent) const;

    // The item of an identifier, syncing first when the mirror lacks its node. A failed read of
    // the mirror is SQLiteDB::DBError, handed to the system as a failure: never "no such item".
    std::shared_ptr<VTItem> item(const fp::ItemIdentifier& identifier);

    // ---- Creation ----

    // A folder or file made from the system's template: created on the service (a file
    // uploaded from `contents`, or empty without them) under the first free numbered name, or,
    // with `mayAlreadyExist`, the live same-name folder or same-size file answered instead.
    // Sizes the progress to the file and advances it as bytes are sent; `fields` is not read.
    std::shared_ptr<VTItem> create(const fp::Item& itemTemplate, fp::ItemFields fields,
                                   const std::optional<std::filesystem::path>& contents, bool mayAlreadyExist,
                                   fp::Progress& progress);
    // After a file's upload: the companion app's notice for a file above 200,000,000 bytes,
    // unless the settings turn it off. Never fails.
    void notifyUploaded(const LocalNode& node);

    // ---- Deletion ----

    // Deletes an item for good as the system asks: a live item goes to the service's trash,
    // one already there is purged. A file whose contents changed since `baseVersion` is refused
    // (deletionRejected), and so is a folder with live children without `recursive`.
    void deleteItem(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& baseVersion,
                    bool recursive);

    // ---- Custom actions ----

    // Runs one of VTActions' actions on the items in the system's order; any other action is
    // the feature-unsupported error.
    void perform(const std::string& action, const std::vector<fp::ItemIdentifier>& items);
    // Records the link as the last one copied and puts it on the general pasteboard, on the
    // main queue; returns before it is written. Never fails.
    void copyToPasteboard(const std::string& link);

    // ---- Modification ----

    // Carries the system's change of an item to the service: at most one of trash, restore,
    // move or rename, then new contents or a new date. New contents made against an old version
    // become a conflict copy beside the file; for a file deleted for good elsewhere they become
    // a recovered copy and the call still fails with the non-existent-item error. Whatever was
    // done before a failure stays done.
    std::shared_ptr<VTItem> modify(const fp::Item& item, fp::ItemFields changedFields,
                                   const std::optional<std::filesystem::path>& contents, fp::Progress& progress,
                                   const std::optional<std::string>& baseContentVersion);
    // Saves edits of the purged node `lost` as a new file "<stem> (recovered).<ext>" in its old
    // folder (the root when that is gone), tells the user, and asks for a re-enumeration.
    void saveRecovered(const std::filesystem::path& file, const LocalNode& lost, const fp::Item& item,
                       fp::Progress& progress, Engine& engine);

private:
    // A notice that also asks the system to enumerate the working set again.
    void leaveMessage(const std::string& text);
    // A notice for the user: stored under "toast" for the companion app, then announced.
    void storeNotice(const std::string& text);
    // The upload of a new file under the first free numbered name, tied to the progress: its
    // cancellation stops the upload, the bytes sent advance it.
    LocalNode uploadNumbered(Engine& engine, const std::filesystem::path& file, const std::string& parentId,
                             const std::string& name, std::optional<std::int64_t> mtimeMs, fp::Progress& progress);

public:

    // ---- Listings, change sets and anchors ----

    // One page of a listing: its items in the container's order, whether more follow, and then
    // the offset of the next page. That is where this page's positions end, also when some of
    // their rows were left out because they no longer belong to the container.
    struct ItemPage {
        std::vector<std::shared_ptr<VTItem>> items;
        bool hasMore = false;
        std::int64_t next = 0;
    };

    // What one enumerator keeps between its pages so that a long listing is read and sorted
    // once, not once per page: the order of the trash roots and of a folder's children as ids,
    // as read for the first page, and where the working set's live part left off (the next page
    // then starts after that id instead of skipping `offset` rows). Later pages read their own
    // rows again and leave out those that no longer belong. Thread-safe; the provider is its
    // only reader.
    class ListingCache {
    private:
        friend class VTProvider;
        std::mutex mutex_;
        std::shared_ptr<const std::vector<std::string>> trashIds_;
        std::shared_ptr<const std::vector<std::string>> ids_;
        std::int64_t liveCount_ = -1;
        std::int64_t liveNext_ = -1;
        std::string liveLastId_;
    };

    // Positions offset ..< offset + limit of a container's list: the trash roots, most recent
    // first; the working set (every live node but the root by id, then the trash roots); or a
    // folder's children by name (a trashed folder: those trashed with it). The first page
    // (offset 0) syncs first. A missing or purged folder is the non-existent-item error.
    ItemPage items(const fp::ItemIdentifier& container, std::int64_t offset, std::int64_t limit,
                   ListingCache* cache = nullptr);
    // Every item of a container.
    std::vector<std::shared_ptr<VTItem>> items(const fp::ItemIdentifier& container);
    // Syncs, then every node changed after the anchor: purged ones as deletions (never the
    // root), the rest as updates. AnchorError::expired when the anchor is ahead of the mirror.
    ChangeSet changes(std::int64_t since);
    // Syncs when there is a session (failures ignored), then the anchor as the mirror holds it;
    // a failed read of the mirror throws SQLiteDB::DBError.
    std::int64_t currentAnchor();
    // The anchor the mirror can vouch for: the highest sequence number up to which it holds
    // every change, that is its highest one bounded by the stored change cursor. A node
    // operation's answer is applied at once and may carry a higher number than changes the
    // sync has still to bring; an anchor past them would skip those changes for good.
    std::int64_t syncedAnchor();

    // ---- Content materialisation ----

    // A file made for the system, and the item it holds.
    struct Materialised {
        std::filesystem::path url;
        std::shared_ptr<VTItem> item;
    };
    // A file holding some bytes of the item, and where they are.
    struct PartialMaterialised {
        std::filesystem::path url;
        std::shared_ptr<VTItem> item;
        fp::ByteRange range;
    };
    // The whole file, decrypted into a new private file in the temporary folder. Sizes the
    // progress to the file, advances it as bytes arrive and stops when it is cancelled. A
    // failed or cancelled fetch leaves no file behind.
    Materialised fetchContents(const fp::ItemIdentifier& identifier, fp::Progress& progress);
    // The pieces covering the range (widened to the alignment, at least 1 MiB) at their own
    // offsets in a new private file; the range the file really holds, empty past the end.
    PartialMaterialised fetchPartialContents(const fp::ItemIdentifier& identifier, fp::ByteRange range,
                                             std::int64_t alignment);

private:
    std::shared_ptr<DriveMirror> mirror_;
    EngineCache engineCache_;
};

}  // namespace vt

template <>
struct std::hash<vt::VTProvider::AnchorError> {
    std::size_t operator()(const vt::VTProvider::AnchorError& e) const noexcept {
        return static_cast<std::size_t>(e.errorCase());
    }
};

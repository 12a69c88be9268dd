#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framework/store/DriveMirror.h"
#include "framework/store/LocalNode.h"
#include "platform/fileprovider/FileProvider.h"

namespace vt {

// The identifiers of the custom actions the domain offers in the file browser.
struct VTActions {
    static constexpr std::string_view keep = "app.vantrel.action.keep";
    static constexpr std::string_view unkeep = "app.vantrel.action.unkeep";
    static constexpr std::string_view share = "app.vantrel.action.share";
    static constexpr std::string_view unshare = "app.vantrel.action.unshare";
    static constexpr std::string_view request = "app.vantrel.action.request";
};

// One node of the mirror as the system sees it: a snapshot taken when it is built, with the
// trash-root, pin and share facts and a folder's live child count worked out once.
class VTItem final : public fp::Item {
public:
    // The pinned and shared node ids, read once for a whole listing page.
    struct Context {
        std::set<std::string> pinned;
        std::set<std::string> shared;

        Context() = default;
        explicit Context(DriveMirror& mirror);
    };

    // A failed read of the node table throws SQLiteDB::DBError; a failed pin or share read
    // counts as not pinned or not shared.
    VTItem(LocalNode node, DriveMirror& mirror, const Context* context = nullptr);

    // The item of a node as the mirror holds it now (deleted and purged rows included), read in
    // one statement with its pin, share, child-count and trash-root facts; none when there is no
    // row. A failed read throws SQLiteDB::DBError. Gives the same item as the constructor
    // without a context.
    static std::optional<VTItem> read(DriveMirror& mirror, const std::string& nodeId);

    // Node id to item identifier and back: "root" is the root container; the trash and the
    // working set have no node.
    static fp::ItemIdentifier identifier(const std::string& nodeId);
    static std::optional<std::string> nodeId(const fp::ItemIdentifier& identifier);

    const LocalNode& node() const noexcept { return node_; }
    bool isTrashRoot() const noexcept { return isTrashRoot_; }
    bool pinnedFlag() const noexcept { return pinnedFlag_; }
    bool hasShareLink() const noexcept { return hasShareLink_; }
    std::optional<std::int64_t> childCount() const noexcept { return childCount_; }

    // The content version of a node: its content id, or "folder" when it has none.
    static std::string contentVersion(const LocalNode& node);

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<fp::UTType> contentType() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<std::int64_t> childItemCount() const override { return childCount_; }
    std::optional<fp::Date> creationDate() const override;
    std::optional<fp::Date> contentModificationDate() const override;
    fp::ItemVersion itemVersion() const override;
    fp::ItemCapabilities capabilities() const override;
    fp::FileSystemFlags fileSystemFlags() const override;
    fp::ContentPolicy contentPolicy() const override;
    bool isUploaded() const override { return true; }
    bool isUploading() const override { return false; }
    std::map<std::string, fp::UserInfoValue> userInfo() const override;

private:
    VTItem() = default;

    LocalNode node_;
    bool isTrashRoot_ = false;
    bool pinnedFlag_ = false;
    bool hasShareLink_ = false;
    std::optional<std::int64_t> childCount_;
};

}  // namespace vt

// Changes the user makes to an existing item: its place, its name, its date and its contents,
// with conflict copies for edits made against old contents and recovered copies for edits of a
// file deleted for good elsewhere.

#include <utility>

#include "framework/api/APIError.h"
#include "framework/provider/VTProvider.h"
#include "framework/provider/VTProviderSupport.h"
#include "platform/fs/FileSystem.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using provider_detail::fileSize;
using provider_detail::milliseconds;

// A new date closer than this to the recorded one is not worth a round trip.
constexpr std::uint64_t dateToleranceMs = 1000;

bool sameText(const std::string& a, const std::string& b) { return a == b || unicode::nfc(a) == unicode::nfc(b); }

std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Whether the edit was made against other contents than the service now holds.
bool isStale(const std::optional<std::string>& base, const LocalNode& current) {
    if (!base || !current.contentId) return false;
    if (!unicode::isValidUtf8(*base) || *base == "folder") return false;
    return !sameText(*base, *current.contentId);
}

std::string curlyQuoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

}  // namespace

void VTProvider::leaveMessage(const std::string& text) {
    storeNotice(text);
    signal();
}

std::shared_ptr<VTItem> VTProvider::modify(const fp::Item& item, fp::ItemFields changedFields,
                                           const std::optional<std::filesystem::path>& contents,
                                           fp::Progress& progress,
                                           const std::optional<std::string>& baseContentVersion) {
    using fp::ItemFields;
    auto engine = this->engine();
    const auto identifier = item.itemIdentifier();
    const auto id = VTItem::nodeId(identifier);
    if (!id) throw fp::Error::fileProvider(fp::ErrorCode::noSuchItem);

    auto read = mirror_->node(*id);
    if (!read) {
        engine->sync();
        read = mirror_->node(*id);
    }
    if (!read) throw fp::Error::nonExistentItem(identifier);
    LocalNode node = std::move(*read);
    const bool hasNewContents = fp::contains(changedFields, ItemFields::contents) && contents.has_value();

    if (node.purged) {
        if (hasNewContents && !node.isFolder) saveRecovered(*contents, node, item, progress, *engine);
        throw fp::Error::nonExistentItem(identifier);
    }

    // Place and name: one engine call at most.
    if (fp::contains(changedFields, ItemFields::parentItemIdentifier)) {
        const auto parent = item.parentItemIdentifier();
        if (parent.isTrashContainer()) {
            if (!node.deletedAt) node = engine->trash(*id);
        } else {
            const std::string parentId = parentNodeId(parent);
            const std::string filename = item.filename();
            if (node.deletedAt) {
                node = engine->restore(*id, parentId,
                                       sameText(filename, node.name) ? std::nullopt : std::optional(filename));
            } else {
                // The name goes along even when unchanged: its tag belongs to the new folder.
                node = engine->move(*id, parentId, filename, false);
            }
        }
    } else if (fp::contains(changedFields, ItemFields::filename)) {
        const std::string filename = item.filename();
        if (!sameText(filename, node.name)) node = engine->rename(*id, filename);
    }

    if (hasNewContents && !node.isFolder) {
        const std::int64_t size = fileSize(*contents);
        progress.setTotalUnitCount(size < 2 ? 1 : size);
        // The conflict test needs the service's latest contents.
        engine->sync();
        LocalNode current = mirror_->node(*id).value_or(node);
        if (current.purged) {
            saveRecovered(*contents, current, item, progress, *engine);
            throw fp::Error::nonExistentItem(identifier);
        }

        // Trashed on another device while edited here: the edit brings it back. The user hears of
        // it once the edit is saved; the system is asked to look again at once.
        std::optional<std::string> restoredMessage;
        if (current.deletedAt && !item.parentItemIdentifier().isTrashContainer()) {
            current = engine->restoreAvoidingConflicts(current.id, std::nullopt);
            restoredMessage = curlyQuoted(current.name) + " was deleted on another device. Your edits brought it back.";
            signal();
        }

        const std::string parentId = current.parentId.value_or(std::string(DriveMirror::rootId));
        const auto mtime = milliseconds(item.contentModificationDate());
        const auto isCancelled = [&progress] { return progress.isCancelled(); };
        const auto advance = [&progress](const Engine::UploadProgress& p) { progress.setCompletedUnitCount(p.sent); };

        if (!isStale(baseContentVersion, current)) {
            auto uploaded = engine->upload(*contents, parentId, current.name,
                                           {.replacing = current.id, .mtime = mtime, .isCancelled = isCancelled, .progress = advance});
            if (restoredMessage) leaveMessage(*restoredMessage);
            notifyUploaded(uploaded);
            return std::make_shared<VTItem>(std::move(uploaded), *mirror_);
        }

        const std::string copyName =
            Engine::suffixed(current.name, "conflicted copy from " + engine->session().deviceName);
        const auto copy = uploadNumbered(*engine, *contents, parentId, copyName, mtime, progress);
        if (restoredMessage) leaveMessage(*restoredMessage);
        leaveMessage(curlyQuoted(current.name) + " changed on another device, so your version was saved as " +
                     curlyQuoted(copy.name) + ".");
        return std::make_shared<VTItem>(std::move(current), *mirror_);
    }

    if (fp::contains(changedFields, ItemFields::contentModificationDate)) {
        if (const auto date = milliseconds(item.contentModificationDate());
            date && distance(*date, node.mtime) > dateToleranceMs) {
            node = engine->setModified(*id, *date);
        }
    }
    return std::make_shared<VTItem>(std::move(node), *mirror_);
}

void VTProvider::saveRecovered(const std::filesystem::path& file, const LocalNode& lost, const fp::Item& item,
                               fp::Progress& progress, Engine& engine) {
    const std::string root(DriveMirror::rootId);
    std::string parentId = lost.parentId.value_or(root);
    if (const auto parent = mirror_->node(parentId); parent && (parent->deletedAt || parent->purged)) parentId = root;

    const std::string name = Engine::suffixed(lost.name, "recovered");
    const auto mtime = milliseconds(item.contentModificationDate());
    LocalNode copy;
    try {
        copy = uploadNumbered(engine, file, parentId, name, mtime, progress);
    } catch (const APIError& error) {
        // The folder went on the service before this Mac heard of it: the edits must still land.
        if (!error.isGone() || parentId == root) throw;
        copy = uploadNumbered(engine, file, root, name, mtime, progress);
    }
    leaveMessage(curlyQuoted(lost.name) + " was deleted on another device, so your edits were saved as " +
                 curlyQuoted(copy.name) + ".");
}

}  // namespace vt

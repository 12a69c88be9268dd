#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/provider/VTProvider.h"

namespace vt {
namespace {

using NodeList = std::vector<LocalNode>;

// Byte order with ASCII letters folded to lower case: the database's NOCASE order of names.
bool beforeIgnoringCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// A folder's list as ids: its non-purged children by name without regard to ASCII case (the
// order of the mirror's child query; names equal but for case by id, so that every page of a
// listing agrees); for a trashed folder only those trashed with it, at the same moment. Only
// ids and names are read and sorted here: whole rows are read for one page at a time.
std::vector<std::string> folderIds(DriveMirror& mirror, const LocalNode& folder) {
    auto entries = mirror.childNames(folder.id, folder.deletedAt);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (beforeIgnoringCase(a.name, b.name)) return true;
        if (beforeIgnoringCase(b.name, a.name)) return false;
        return a.id < b.id;
    });
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (auto& e : entries) ids.push_back(std::move(e.id));
    return ids;
}

// Which rows of a list read for an earlier page still belong to it: the rows among the ids
// given, read now.
using Belonging = std::function<NodeList(std::span<const std::string> ids)>;

// A folder's rows: still its children, not purged, and trashed exactly when (and as) the folder is.
Belonging childOf(DriveMirror& mirror, const LocalNode& folder) {
    return [&mirror, folder](std::span<const std::string> ids) {
        return mirror.childrenAmong(folder.id, folder.deletedAt, ids);
    };
}

// The trash's rows: trashed, not purged, and not trashed together with their parent.
Belonging trashRoot(DriveMirror& mirror) {
    return [&mirror](std::span<const std::string> ids) { return mirror.trashRootsAmong(ids); };
}

// The rows of positions from ..< to of the ids, in the order given, read now: an id whose row
// is gone or no longer belongs to the list is left out, so a page of a list read earlier never
// shows what has moved away, left the trash or been purged since.
NodeList rowsOf(const std::vector<std::string>& ids, std::size_t from, std::size_t to, const Belonging& belonging) {
    if (from >= to) return {};
    NodeList found = belonging(std::span<const std::string>(ids).subspan(from, to - from));
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < found.size(); ++i) at.emplace(found[i].id, i);
    NodeList rows;
    rows.reserve(found.size());
    for (std::size_t i = from; i < to; ++i) {
        if (const auto it = at.find(ids[i]); it != at.end()) rows.push_back(std::move(found[it->second]));
    }
    return rows;
}

}  // namespace

VTProvider::ItemPage VTProvider::items(const fp::ItemIdentifier& container, std::int64_t offset, std::int64_t limit,
                                       ListingCache* cache) {
    auto current = engine();
    if (offset == 0) current->sync();
    // A token the system hands back that reads as a negative offset starts from the top.
    offset = std::max<std::int64_t>(offset, 0);
    limit = std::max<std::int64_t>(limit, 0);

    const VTItem::Context context(*mirror_);
    // end = offset + limit, the whole list when that does not fit.
    std::int64_t end = 0;
    const bool unbounded =
        limit == std::numeric_limits<std::int64_t>::max() || __builtin_add_overflow(offset, limit, &end);

    // Positions from ..< to of the trash roots: read whole for the first page of a listing, which
    // keeps their order as ids; later pages read only their own rows again and keep those that
    // are still trash roots, in their current state. `length` is the list's length.
    const auto trashRows = [&](std::int64_t from, std::int64_t to, std::int64_t& length) -> NodeList {
        std::shared_ptr<const std::vector<std::string>> ids;
        if (cache && offset > 0) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            ids = cache->trashIds_;
        }
        if (ids) {
            length = static_cast<std::int64_t>(ids->size());
            to = std::min(to, length);
            if (from >= to) return {};
            return rowsOf(*ids, static_cast<std::size_t>(from), static_cast<std::size_t>(to), trashRoot(*mirror_));
        }
        NodeList roots = mirror_->trashRoots();
        length = static_cast<std::int64_t>(roots.size());
        if (cache) {
            auto order = std::make_shared<std::vector<std::string>>();
            order->reserve(roots.size());
            for (const auto& node : roots) order->push_back(node.id);
            std::lock_guard<std::mutex> guard(cache->mutex_);
            cache->trashIds_ = std::move(order);
        }
        to = std::min(to, length);
        NodeList cut;
        for (std::int64_t i = from; i < to; ++i) cut.push_back(std::move(roots[static_cast<std::size_t>(i)]));
        return cut;
    };

    ItemPage page;
    NodeList rows;
    const std::int64_t stop = unbounded ? std::numeric_limits<std::int64_t>::max() : end;

    if (container.isTrashContainer()) {
        std::int64_t length = 0;
        rows = trashRows(offset, stop, length);
        page.hasMore = !unbounded && end < length;
    } else if (container.isWorkingSet()) {
        // Positions below the live count are live nodes by id, the ones after are trash roots.
        std::int64_t liveCount = -1;
        std::string lastId;
        if (cache && offset > 0) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            if (cache->liveCount_ >= 0) liveCount = cache->liveCount_;
            if (cache->liveNext_ == offset) lastId = cache->liveLastId_;
        }
        if (liveCount < 0) liveCount = mirror_->liveCount();
        if (offset < liveCount) {
            const std::int64_t count = std::min(liveCount, stop) - offset;
            // After the first page the next one picks up where the last ended, through the id
            // index instead of counting its way past `offset` rows.
            rows = lastId.empty() ? mirror_->allLive(count, offset) : mirror_->liveAfter(lastId, count);
        }
        const auto liveRows = static_cast<std::int64_t>(rows.size());
        if (liveRows > 0) lastId = rows[static_cast<std::size_t>(liveRows - 1)].id;
        if (stop >= liveCount) {
            std::int64_t trashLength = 0;
            auto trash = trashRows(std::max<std::int64_t>(offset - liveCount, 0), stop - liveCount, trashLength);
            for (auto& node : trash) rows.push_back(std::move(node));
            page.hasMore = !unbounded && stop - liveCount < trashLength;
        } else {
            page.hasMore = true;
        }
        if (cache) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            cache->liveCount_ = liveCount;
            // The next page's live part starts after the last live node read so far.
            cache->liveNext_ = lastId.empty() ? -1 : std::min(liveCount, stop);
            cache->liveLastId_ = lastId;
        }
    } else {
        const auto id = VTItem::nodeId(container);
        const auto folder = id ? mirror_->node(*id) : std::nullopt;
        // A purged folder's rows are leftovers of something the system must forget.
        if (!folder || folder->purged) throw fp::Error::nonExistentItem(container);
        std::shared_ptr<const std::vector<std::string>> order;
        if (cache && offset > 0) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            order = cache->ids_;
        }
        if (!order) {
            order = std::make_shared<const std::vector<std::string>>(folderIds(*mirror_, *folder));
            if (cache) {
                std::lock_guard<std::mutex> guard(cache->mutex_);
                cache->ids_ = order;
            }
        }
        const auto length = static_cast<std::int64_t>(order->size());
        page.hasMore = !unbounded && end < length;
        if (offset < std::min(stop, length)) {
            rows = rowsOf(*order, static_cast<std::size_t>(offset), static_cast<std::size_t>(std::min(stop, length)),
                          childOf(*mirror_, *folder));
        }
    }
    // Rows left out do not move the next page back: it starts where this one's positions end.
    if (page.hasMore) page.next = end;

    page.items.reserve(rows.size());
    for (auto& node : rows) page.items.push_back(std::make_shared<VTItem>(std::move(node), *mirror_, &context));
    return page;
}

std::vector<std::shared_ptr<VTItem>> VTProvider::items(const fp::ItemIdentifier& container) {
    return items(container, 0, std::numeric_limits<std::int64_t>::max()).items;
}

std::int64_t VTProvider::syncedAnchor() {
    // The cursor is where the change feed has been read through; every change up to it is in
    // the mirror. Rows above it came from node operations' answers and may have gaps below them.
    return std::min(mirror_->maxSeq(), mirror_->cursor());
}

VTProvider::ChangeSet VTProvider::changes(std::int64_t since) {
    auto current = engine();
    current->sync();
    ChangeSet set;
    // Read before the rows: whatever lands in between is reported now and again next time.
    set.anchor = syncedAnchor();
    if (set.anchor < since) throw AnchorError::expired();
    auto rows = mirror_->changed(since);
    // The pinned and shared sets read once for the batch give every item the same facts as
    // reading them item by item.
    const VTItem::Context context(*mirror_);
    for (auto& node : rows) {
        if (node.purged) {
            if (node.id != DriveMirror::rootId) set.deleted.push_back(VTItem::identifier(node.id));
        } else {
            set.updated.push_back(std::make_shared<VTItem>(std::move(node), *mirror_, &context));
        }
    }
    return set;
}

std::int64_t VTProvider::currentAnchor() {
    try {
        auto current = engine();
        try {
            current->sync();
        } catch (...) {
            // The anchor is answered from the mirror as it is.
        }
    } catch (...) {
        // Without a session there is nothing to sync.
    }
    return syncedAnchor();
}

}  // namespace vt

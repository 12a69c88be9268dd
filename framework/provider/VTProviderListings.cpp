#include <algorithm>
#include <limits>
#include <utility>

#include "framework/provider/VTProvider.h"

namespace vt {
namespace {

using NodeList = std::vector<LocalNode>;

// Live nodes but the root after `afterId`, by id: the working set's next page picks up where the
// last one ended through the id index instead of counting its way past `offset` rows.
NodeList liveAfter(DriveMirror& mirror, const std::string& afterId, std::int64_t limit) {
    static const std::string sql = "SELECT " + std::string(DriveMirror::nodeColumns) +
                                   " FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ? AND id > ?"
                                   " ORDER BY id LIMIT ?";
    try {
        return mirror.db.query(sql,
                               {SQLiteDB::Value(std::string(DriveMirror::rootId)), SQLiteDB::Value(afterId),
                                SQLiteDB::Value(limit)},
                               &DriveMirror::nodeFromRow);
    } catch (...) {
        return {};
    }
}

// A folder's list: its non-purged children by name; for a trashed folder only those trashed
// with it, at the same moment.
NodeList folderList(DriveMirror& mirror, const LocalNode& folder) {
    auto children = mirror.children(folder.id, folder.deletedAt.has_value());
    if (folder.deletedAt) {
        std::erase_if(children, [&](const LocalNode& c) { return c.deletedAt != folder.deletedAt; });
    }
    return children;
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

    // A list read once for the first page and cut for every later page of the same listing.
    const auto wholeList = [&](auto read) -> std::shared_ptr<const NodeList> {
        if (cache && offset > 0) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            if (cache->list_) return cache->list_;
        }
        auto list = std::make_shared<const NodeList>(read());
        if (cache) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            cache->list_ = list;
        }
        return list;
    };

    ItemPage page;
    NodeList rows;
    const auto cut = [&](const NodeList& list) {
        const auto length = static_cast<std::int64_t>(list.size());
        const std::int64_t stop = unbounded ? length : std::min(end, length);
        page.hasMore = !unbounded && end < length;
        for (std::int64_t i = offset; i < stop; ++i) rows.push_back(list[static_cast<std::size_t>(i)]);
    };

    if (container.isTrashContainer()) {
        cut(*wholeList([&] { return mirror_->trashRoots(); }));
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
        const std::int64_t stop = unbounded ? std::numeric_limits<std::int64_t>::max() : end;
        if (offset < liveCount) {
            const std::int64_t count = std::min(liveCount, stop) - offset;
            rows = lastId.empty() ? mirror_->allLive(count, offset) : liveAfter(*mirror_, lastId, count);
        }
        const auto liveRows = static_cast<std::int64_t>(rows.size());
        if (stop >= liveCount) {
            const auto trash = wholeList([&] { return mirror_->trashRoots(); });
            const auto trashLength = static_cast<std::int64_t>(trash->size());
            const std::int64_t from = std::max<std::int64_t>(offset - liveCount, 0);
            const std::int64_t to = std::min(stop - liveCount, trashLength);
            for (std::int64_t i = from; i < to; ++i) rows.push_back((*trash)[static_cast<std::size_t>(i)]);
            page.hasMore = !unbounded && stop - liveCount < trashLength;
        } else {
            page.hasMore = true;
        }
        if (cache) {
            std::lock_guard<std::mutex> guard(cache->mutex_);
            cache->liveCount_ = liveCount;
            cache->liveNext_ = liveRows > 0 ? offset + liveRows : -1;
            if (liveRows > 0) cache->liveLastId_ = rows[static_cast<std::size_t>(liveRows - 1)].id;
        }
    } else {
        const auto id = VTItem::nodeId(container);
        const auto folder = id ? mirror_->node(*id) : std::nullopt;
        // A purged folder's rows are leftovers of something the system must forget.
        if (!folder || folder->purged) throw fp::Error::nonExistentItem(container);
        cut(*wholeList([&] { return folderList(*mirror_, *folder); }));
    }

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

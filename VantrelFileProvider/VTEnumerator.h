#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "framework/provider/VTProvider.h"
#include "platform/fileprovider/FileProvider.h"

namespace vt {

// The enumerator of one container: lists it page by page and reports the whole drive's changes
// since an anchor. Every call starts one task and returns; the task reports once. Page tokens
// and anchors are decimal text; the pages of one listing share what the first page read.
class VTEnumerator final : public fp::Enumerator {
public:
    static constexpr std::int64_t defaultPageSize = 500;
    // Items per page; settable so that tests can page small containers.
    static inline std::atomic<std::int64_t> pageSize{defaultPageSize};

    VTEnumerator(fp::ItemIdentifier container, std::shared_ptr<VTProvider> provider);

    const fp::ItemIdentifier& container() const noexcept { return container_; }

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

    // A page token or anchor read back: decimal text with an optional sign; anything else is 0.
    static std::int64_t number(const std::string& bytes);
    // The token or anchor of a number.
    static std::string text(std::int64_t number);

private:
    fp::ItemIdentifier container_;
    std::shared_ptr<VTProvider> provider_;
    std::shared_ptr<VTProvider::ListingCache> cache_ = std::make_shared<VTProvider::ListingCache>();
};

}  // namespace vt

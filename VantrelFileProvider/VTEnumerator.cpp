#include "VantrelFileProvider/VTEnumerator.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/store/SQLiteDB.h"
#include "platform/log/FailureText.h"
#include "platform/tasks/Task.h"

namespace vt {
namespace {

std::vector<fp::ItemPtr> asItems(std::vector<std::shared_ptr<VTItem>> items) {
    return std::vector<fp::ItemPtr>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The system shows a failed enumeration as a bare error code: a failed read of the local copy
// leaves its one line in the log too. The service's and the session's failures speak for
// themselves through their codes.
void logIfLocal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SQLiteDB::DBError&) {
        extensionLog().error("enumeration failed: " + failureText(failure, "an unknown failure"));
    } catch (...) {
        // Reported to the system through its code alone.
    }
}

}  // namespace

VTEnumerator::VTEnumerator(fp::ItemIdentifier container, std::shared_ptr<VTProvider> provider)
    : container_(std::move(container)), provider_(std::move(provider)) {}

std::int64_t VTEnumerator::number(const std::string& bytes) {
    std::size_t i = 0;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) {
        negative = bytes[i] == '-';
        ++i;
    }
    if (i == bytes.size()) return 0;
    std::int64_t value = 0;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        // Built negative so that the smallest value fits too; anything out of range reads as 0.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) return 0;
    }
    if (negative) return value;
    std::int64_t positive = 0;
    if (__builtin_sub_overflow(std::int64_t{0}, value, &positive)) return 0;
    return positive;
}

std::string VTEnumerator::text(std::int64_t number) { return std::to_string(number); }

void VTEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
    // The task holds what it needs itself: the system may drop the enumerator before it ends.
    Task<void>::spawn([container = container_, provider = provider_, observer = std::move(observer),
                       page = std::move(page), cache = cache_] {
        std::int64_t offset = 0;
        if (page != fp::Page::initialPageSortedByName() && page != fp::Page::initialPageSortedByDate()) {
            // A token that does not parse, or reads as a negative offset, starts from the top.
            offset = std::max<std::int64_t>(number(page.bytes), 0);
        }
        VTProvider::ItemPage result;
        try {
            result = provider->items(container, offset, pageSize.load(), cache.get());
        } catch (...) {
            logIfLocal(std::current_exception());
            observer->finishEnumeratingWithError(VTProvider::fpError(std::current_exception()));
            return;
        }
        const auto count = static_cast<std::int64_t>(result.items.size());
        if (count > 0) observer->didEnumerate(asItems(std::move(result.items)));
        if (result.hasMore) {
            observer->finishEnumerating(fp::Page{text(result.next)});
        } else {
            observer->finishEnumerating(std::nullopt);
        }
    });
}

void VTEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    Task<void>::spawn([provider = provider_, observer = std::move(observer), anchor = std::move(anchor)] {
        VTProvider::ChangeSet set;
        try {
            set = provider->changes(number(anchor.bytes));
        } catch (const VTProvider::AnchorError&) {
            observer->finishEnumeratingWithError(fp::Error::fileProvider(fp::ErrorCode::syncAnchorExpired));
            return;
        } catch (...) {
            logIfLocal(std::current_exception());
            observer->finishEnumeratingWithError(VTProvider::fpError(std::current_exception()));
            return;
        }
        if (!set.updated.empty()) observer->didUpdate(asItems(std::move(set.updated)));
        if (!set.deleted.empty()) observer->didDeleteItems(std::move(set.deleted));
        observer->finishEnumeratingChanges(fp::SyncAnchor{text(set.anchor)}, false);
    });
}

void VTEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    Task<void>::spawn([provider = provider_, completion = std::move(completion)] {
        std::int64_t anchor = 0;
        try {
            anchor = provider->currentAnchor();
        } catch (...) {
            // The mirror could not be read: no anchor rather than a made-up one, and the
            // completion is still called exactly once.
            logIfLocal(std::current_exception());
            completion(std::nullopt);
            return;
        }
        completion(fp::SyncAnchor{text(anchor)});
    });
}

}  // namespace vt

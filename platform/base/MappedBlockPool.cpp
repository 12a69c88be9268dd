/*
 * Hands out memory blocks from a locked list of earlier mappings, calling mmap when none fits and
 * munmap when a returned block can't be kept.
 */
#include "platform/base/MappedBlockPool.h"

#include <sys/mman.h>

namespace vt {

MappedBlockPool::Block MappedBlockPool::take(std::size_t length) {
    {
        std::lock_guard guard(mutex_);
        auto found = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (fit_ == Fit::exact) {
                if (it->second == length) {
                    found = it;
                    // Any exact match is as good as another, but the smallest fit needs the full
                    // scan: with 16 and 8 kept, a request for 6 finds 16 first, then 8.
                    break;
                }
            } else if (it->second >= length && (found == kept_.end() || it->second < found->second)) {
                found = it;
            }
        }
        if (found != kept_.end()) {
            // Copied before erase invalidates the iterator; the length may exceed the one asked
            // for.
            const Block block{found->first, found->second};
            kept_.erase(found);
            bytes_ -= block.length;
            return block;
        }
    }
    void* fresh = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return {};
    return {fresh, length};
}

void MappedBlockPool::give(void* data, std::size_t length) noexcept {
    {
        std::lock_guard guard(mutex_);
        const std::size_t limit = limit_();
        // Testing length first keeps the subtraction from wrapping below zero.
        if (length <= limit && bytes_ <= limit - length) {
            try {
                kept_.emplace_back(data, length);
                // Counted only after emplace_back succeeds, so a throw leaves the total right.
                bytes_ += length;
                return;
            } catch (...) {
                // No room to note it: let it go.
            }
        }
    }
    ::munmap(data, length);
}

std::size_t MappedBlockPool::keptBytes() const {
    std::lock_guard guard(mutex_);
    return bytes_;
}

}  // namespace vt

#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vt {

// Anonymous private mappings kept for reuse. A fresh mapping costs far more than one used before
// (every new page is faulted in and zeroed), so blocks given back are kept for the next taker, up
// to a limit in bytes; any beyond go back to the system at once. Thread-safe; the lock is never
// held across mapping or unmapping.
class MappedBlockPool {
public:
    // Which kept block serves a request: only one of exactly the length asked, or the smallest
    // one that holds it.
    enum class Fit { exact, smallest };

    struct Block {
        void* data = nullptr;
        std::size_t length = 0;  // the mapping's length
    };

    // `limit` is asked each time a block comes back: how many bytes the kept blocks may add up to.
    MappedBlockPool(Fit fit, std::size_t (*limit)()) : fit_(fit), limit_(limit) {}
    MappedBlockPool(const MappedBlockPool&) = delete;
    MappedBlockPool& operator=(const MappedBlockPool&) = delete;

    // A kept block that fits, otherwise a fresh mapping of exactly `length` bytes; an empty block
    // when the system has no memory for it.
    Block take(std::size_t length);
    // Keeps the block (as taken: data and length) while the kept ones stay within the limit,
    // otherwise unmaps it.
    void give(void* data, std::size_t length) noexcept;

    // What the kept blocks add up to.
    std::size_t keptBytes() const;

private:
    const Fit fit_;
    std::size_t (*const limit_)();
    mutable std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> kept_;
    std::size_t bytes_ = 0;
};

}  // namespace vt

// Memory for the HTTP library. Its receive and send buffers are large (hundreds of KiB per
// transfer) and are allocated on whichever task pool thread runs the request; left to malloc,
// each such thread's arena keeps them after the transfer, so a process that sends on many threads
// holds many times what its connections need. Large blocks are mapped here instead: the few
// that a busy pool of connections uses at once are kept for reuse, any beyond go back to the
// system at once.

#include <cstdlib>
#include <cstring>

#include "platform/base/MappedBlockPool.h"
#include "platform/net/HttpSessionInternal.h"

namespace vt::net::detail {

namespace {

// Blocks at least this large are mapped; smaller ones stay with malloc.
constexpr std::size_t largeBlock = 64 * 1024;
// What the kept blocks may add up to between transfers: the buffers of a full pool of
// connections, so a steady stream of requests maps nothing new.
constexpr std::size_t keptLimit = 8 * 1024 * 1024;

// Every block starts with this header (16 bytes, so the caller's part stays 16-byte aligned).
struct alignas(16) BlockHeader {
    std::size_t length;  // the caller's bytes
    std::size_t mapped;  // the mapping's length, or 0 for a malloc block
};

constexpr std::size_t pageSize = 4096;

std::size_t roundToPages(std::size_t length) { return (length + pageSize - 1) / pageSize * pageSize; }

// Kept past static destruction: the library may free late.
MappedBlockPool& keptMappings() {
    static auto* pool = new MappedBlockPool(MappedBlockPool::Fit::exact, [] { return keptLimit; });
    return *pool;
}

void* allocate(std::size_t length) {
    if (length > SIZE_MAX - 2 * sizeof(BlockHeader) - pageSize) return nullptr;
    const std::size_t total = length + sizeof(BlockHeader);
    BlockHeader* header = nullptr;
    if (total >= largeBlock) {
        const std::size_t mapped = roundToPages(total);
        header = static_cast<BlockHeader*>(keptMappings().take(mapped).data);
        if (header == nullptr) return nullptr;
        header->mapped = mapped;
    } else {
        header = static_cast<BlockHeader*>(std::malloc(total));
        if (header == nullptr) return nullptr;
        header->mapped = 0;
    }
    header->length = length;
    return header + 1;
}

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void release(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = headerOf(block);
    if (header->mapped != 0) {
        keptMappings().give(header, header->mapped);
    } else {
        std::free(header);
    }
}

void* reallocate(void* block, std::size_t length) {
    if (block == nullptr) return allocate(length);
    BlockHeader* header = headerOf(block);
    const std::size_t total = length + sizeof(BlockHeader);
    if (header->mapped == 0 && total < largeBlock) {
        auto* grown = static_cast<BlockHeader*>(std::realloc(header, total));
        if (grown == nullptr) return nullptr;
        grown->length = length;
        return grown + 1;
    }
    if (header->mapped != 0 && total <= header->mapped && total >= largeBlock) {
        header->length = length;
        return block;
    }
    void* moved = allocate(length);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(length, header->length));
    release(block);
    return moved;
}

void* allocateZeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = allocate(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

char* duplicate(const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(allocate(length));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

}  // namespace

CURLcode initialiseCurlMemory(long flags) {
    return curl_global_init_mem(flags, &allocate, &release, &reallocate, &duplicate, &allocateZeroed);
}

}  // namespace vt::net::detail

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/streaming/ChunkCache.h"

namespace vt {

class Engine;
struct LocalNode;

// Serves plaintext byte ranges of remote files. A read is cut into 1 MiB pieces, each taken
// from a small memory cache of decrypted pieces, else from the disk cache of encrypted pieces,
// else fetched from the service in ranged reads of up to piecesPerRequest adjacent pieces that
// are stored in the disk cache on arrival. Concurrent requests for one piece share one fetch;
// sequential readers get the next readAheadPieces pieces fetched into the disk cache ahead, and
// the next few already on disk read and opened in the background.
//
// Every piece is opened whole, its tag checked, before any of its bytes are handed out; its
// stored copy then gets block tags in the disk cache (ChunkCache::recordChecked), as does every
// piece a prefetch brings. A read that does not continue the previous one takes its bytes of
// such a piece from the blocks it touches, each compared with its tag, and decrypts only its
// range; a block that differs deletes the copy, and the piece is fetched and opened whole again.
//
// Decrypted pieces and file keys are dropped when the engine function fails (signed out or
// locked) or yields another account's engine: nothing stays readable without a session.
//
// Thread-safe; every operation blocks the calling thread. Background fetches and read-ahead keep
// the reader's state alive until they end.
class PieceReader final {
public:
    // The remote contents a read addresses.
    struct Source {
        std::string contentId;
        std::int64_t size = 0;   // plaintext bytes
        std::string wrappedKey;  // base64url, without padding

        // None for a folder, and for a node without content id or wrapped key.
        static std::optional<Source> fromNode(const LocalNode& node);
        std::int64_t pieceCount() const;
        friend bool operator==(const Source&, const Source&) = default;
    };
    struct SourceHash {
        std::size_t operator()(const Source& source) const noexcept;
    };
    struct Stats {
        std::int64_t requests = 0;      // ranged fetches that succeeded
        std::int64_t bytesFetched = 0;  // encrypted bytes they returned
        std::int64_t cacheHits = 0;     // pieces served from the disk cache
        // Of those, the ones a read took only the checked blocks of; the rest were read whole.
        std::int64_t blockReads = 0;
        friend bool operator==(const Stats&, const Stats&) = default;
    };
    // Yields the engine to fetch with and whose key ring opens file keys; throws when there is
    // none (signed out, locked).
    using EngineFunction = std::function<std::shared_ptr<Engine>()>;

    PieceReader(std::shared_ptr<ChunkCache> cache, EngineFunction engine);
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    const std::shared_ptr<ChunkCache>& cache() const;

    // The plaintext bytes offset ..< offset + length, cut at the end of the file; empty for a
    // negative offset, a length of 0 or less, or an offset at or past the end. Fails with the
    // engine's, the service's or the decryption's error.
    std::string read(const Source& source, std::int64_t offset, std::int64_t length);
    // Fills the disk cache with the whole file in batches, reporting the bytes covered so far;
    // each piece is opened once to check it (a piece that fails is left to the read that needs
    // it).
    void prefetchAll(const Source& source, const std::function<void(std::int64_t)>& progress = nullptr);
    // Every piece is in the disk cache (true for an empty file).
    bool isFullyCached(const Source& source) const;

    Stats stats() const;
    void resetStats();

    // Settings, read where they are used.
    std::int64_t piecesPerRequest() const;  // initially 8; at least 1
    void setPiecesPerRequest(std::int64_t value);
    std::int64_t readAheadPieces() const;  // initially 16
    void setReadAheadPieces(std::int64_t value);
    // Longest a read waits for a fetch, initially 60 s: then it fails as unreachable (the fetch
    // goes on).
    std::chrono::milliseconds fetchWaitLimit() const;
    void setFetchWaitLimit(std::chrono::milliseconds value);
    std::size_t memoryLimit() const;  // bytes of decrypted pieces, initially 48 MiB
    void setMemoryLimit(std::size_t value);

    // Forgets every decrypted piece and file key held in memory.
    void dropSecrets();
    // Waits until the fetches and read-aheads started so far have ended.
    void waitUntilIdle();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vt

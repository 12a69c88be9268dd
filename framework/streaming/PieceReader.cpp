#include "framework/streaming/PieceReader.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/LocalNode.h"

namespace vt {

std::optional<PieceReader::Source> PieceReader::Source::fromNode(const LocalNode& node) {
    if (node.isFolder || !node.contentId || !node.wrappedKey) return std::nullopt;
    return Source{*node.contentId, node.size, *node.wrappedKey};
}

std::int64_t PieceReader::Source::pieceCount() const { return VTCrypto::pieceCount(size); }

std::size_t PieceReader::SourceHash::operator()(const Source& source) const noexcept {
    std::size_t h = std::hash<std::string>()(source.contentId);
    h = h * 31 + std::hash<std::int64_t>()(source.size);
    return h * 31 + std::hash<std::string>()(source.wrappedKey);
}

struct PieceReader::Impl {
    Impl(std::shared_ptr<ChunkCache> c, EngineFunction e) : cache(std::move(c)), engine(std::move(e)) {}
    const std::shared_ptr<ChunkCache> cache;
    const EngineFunction engine;
    mutable std::mutex lock;
    Stats stats;
    std::atomic<std::int64_t> piecesPerRequest{8};
    std::atomic<std::int64_t> readAheadPieces{16};
    std::atomic<std::size_t> memoryLimit{50331648};
};

PieceReader::PieceReader(std::shared_ptr<ChunkCache> cache, EngineFunction engine)
    : impl_(std::make_shared<Impl>(std::move(cache), std::move(engine))) {}

PieceReader::~PieceReader() = default;

const std::shared_ptr<ChunkCache>& PieceReader::cache() const { return impl_->cache; }

std::string PieceReader::read(const Source&, std::int64_t, std::int64_t) { return {}; }
void PieceReader::prefetchAll(const Source&, const std::function<void(std::int64_t)>&) {}
bool PieceReader::isFullyCached(const Source&) const { return false; }

PieceReader::Stats PieceReader::stats() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->stats;
}
void PieceReader::resetStats() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->stats = Stats();
}

std::int64_t PieceReader::piecesPerRequest() const { return impl_->piecesPerRequest; }
void PieceReader::setPiecesPerRequest(std::int64_t value) { impl_->piecesPerRequest = value; }
std::int64_t PieceReader::readAheadPieces() const { return impl_->readAheadPieces; }
void PieceReader::setReadAheadPieces(std::int64_t value) { impl_->readAheadPieces = value; }
std::size_t PieceReader::memoryLimit() const { return impl_->memoryLimit; }
void PieceReader::setMemoryLimit(std::size_t value) { impl_->memoryLimit = value; }

void PieceReader::dropSecrets() {}
void PieceReader::waitUntilIdle() {}

}  // namespace vt

#include "framework/streaming/PieceReader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/api/APIError.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/engine/EngineError.h"
#include "framework/store/LocalNode.h"
#include "platform/Error.h"
#include "platform/crypto/Digest.h"
#include "platform/tasks/Cancellation.h"
#include "platform/tasks/Task.h"

namespace vt {

namespace {

using Key = ChunkCache::Key;
using Bytes_ = std::shared_ptr<const std::string>;

const char* const missingPiece = "A piece of this file is missing.";

// Entries of lastEnd beyond which the table starts again empty.
constexpr std::size_t maxTrackedContents = 256;
// Spare piece buffers kept for reuse.
constexpr std::size_t maxSpareBuffers = 8;
// How many read-ahead windows ahead a sequential reader has the kernel read pieces from disk:
// enough reads in flight to keep a disk busy while the pieces before them are decrypted.
constexpr std::int64_t prepareWindows = 4;
// Pieces opened ahead of a sequential reader, at most (each a task of its own).
constexpr std::int64_t maxOpenAhead = 8;
// Opened pieces whose block tags are being recorded at once, at most; each holds its
// encrypted copy until then, so a faster reader skips tagging rather than piling them up.
constexpr int maxTagging = 8;

// One piece's encrypted bytes as one fetch delivers them to every reader that waits for it.
class PieceSlot {
public:
    void finish(Bytes_ bytes, std::exception_ptr error) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bytes_ = std::move(bytes);
            error_ = std::move(error);
            done_ = true;
        }
        finished_.notify_all();
    }
    // Waits for the fetch; the waiter's cancellation ends its own wait, never the fetch. The
    // fetch is pool work: a waiting worker lends its place, or waiters filling every worker
    // would leave the fetch queued for ever.
    // A fetch that outlasts `limit` (the service stopped answering) fails the wait: the reader
    // gets an error in bounded time, while the fetch itself goes on and fills the cache.
    Bytes_ wait(std::chrono::milliseconds limit) {
        const tasks::detail::BlockingWait blocking;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto stop = currentStopToken();
        finished_.wait_until(lock, stop, std::chrono::steady_clock::now() + limit, [this] { return done_; });
        if (!done_ && stop.stop_requested()) throw CancellationError();
        if (!done_) throw NetworkError::offline();
        if (error_) std::rethrow_exception(error_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any finished_;
    bool done_ = false;
    Bytes_ bytes_;
    std::exception_ptr error_;
};

// An encrypted piece and whether it came from the disk cache (so is this reader's own copy,
// and a damaged one may be healed by fetching it again).
struct CipherPiece {
    std::shared_ptr<std::string> bytes;
    bool fromDisk = false;
};

}  // namespace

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

struct PieceReader::Impl : std::enable_shared_from_this<PieceReader::Impl> {
    Impl(std::shared_ptr<ChunkCache> c, EngineFunction e) : cache(std::move(c)), engineFunction(std::move(e)) {}

    const std::shared_ptr<ChunkCache> cache;
    const EngineFunction engineFunction;

    // Guards every table below and the statistics; held for table work and task creation only.
    mutable std::mutex lock;
    std::unordered_map<Key, std::shared_ptr<PieceSlot>, ChunkCache::KeyHash> inflight;
    std::unordered_map<Key, Bytes_, ChunkCache::KeyHash> plain;
    // Pieces being opened ahead of a sequential reader: a reader that needs one waits for it.
    std::unordered_map<Key, std::shared_ptr<PieceSlot>, ChunkCache::KeyHash> opening;
    int tagging = 0;
    std::deque<Key> plainOrder;
    std::size_t plainBytes = 0;
    std::unordered_map<std::string, VTCrypto::SymmetricKey> fileKeys;
    std::unordered_map<std::string, std::int64_t> lastEnd;
    // The last piece whose disk read a sequential reader of the content has started ahead.
    std::unordered_map<std::string, std::int64_t> preparedUpTo;
    Stats stats;
    // The account whose engine the secrets in memory came from.
    std::optional<std::string> secretsAccount;
    int background = 0;
    std::condition_variable idle;
    // Piece buffers that left memory, reused for the next pieces read from disk.
    std::vector<std::string> spare;

    std::atomic<std::int64_t> piecesPerRequest{8};
    std::atomic<std::int64_t> readAheadPieces{16};
    std::atomic<std::int64_t> fetchWaitMs{60'000};
    std::atomic<std::size_t> memoryLimit{50331648};

    void giveBuffer(std::string buffer) {
        std::lock_guard<std::mutex> guard(lock);
        if (secretsAccount && spare.size() < maxSpareBuffers) spare.push_back(std::move(buffer));
    }

    // What the disk cache's block tags of this source's pieces are recorded for: the wrapped
    // key and the size (which decides the final piece), so tags never vouch for a piece opened
    // with another key or geometry.
    static std::string opener(const Source& source) {
        const auto digest = crypto::sha256(bytesOf(source.wrappedKey + "/" + std::to_string(source.size)));
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    }

    std::string takeBuffer() {
        std::lock_guard<std::mutex> guard(lock);
        if (spare.empty()) return {};
        std::string buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }

    void dropSecretsLocked() {
        spare.clear();
        plain.clear();
        plainOrder.clear();
        plainBytes = 0;
        fileKeys.clear();
        secretsAccount.reset();
    }

    // The engine, with the memory's secrets dropped when there is none or it is another
    // account's.
    std::shared_ptr<Engine> engine() {
        std::shared_ptr<Engine> current;
        try {
            current = engineFunction ? engineFunction() : nullptr;
            if (!current) throw EngineError::signedOut();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            dropSecretsLocked();
            throw;
        }
        const std::string& account = current->session().accountId;
        std::lock_guard<std::mutex> guard(lock);
        if (secretsAccount && *secretsAccount != account) dropSecretsLocked();
        secretsAccount = account;
        return current;
    }

    void backgroundEnded() {
        std::lock_guard<std::mutex> guard(lock);
        if (--background == 0) idle.notify_all();
    }

    VTCrypto::SymmetricKey fileKey(const Source& source) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (const auto it = fileKeys.find(source.contentId); it != fileKeys.end()) return it->second;
        }
        const auto current = engine();
        auto key = current->fileKey(source.wrappedKey);
        std::lock_guard<std::mutex> guard(lock);
        // Stored only for the account it was opened with: a change in between dropped the rest.
        if (secretsAccount && *secretsAccount == current->session().accountId) fileKeys.insert_or_assign(source.contentId, key);
        return key;
    }

    void remember(const Key& key, Bytes_ bytes) {
        std::lock_guard<std::mutex> guard(lock);
        // Secrets dropped meanwhile (signed out, locked): a piece opened before stays out.
        if (!secretsAccount) return;
        if (plain.count(key) == 0) {
            plainOrder.push_back(key);
            plainBytes += bytes->size();
        }
        plain[key] = std::move(bytes);
        const std::size_t budget = memoryLimit;
        while (plainBytes > budget && !plainOrder.empty()) {
            const Key oldest = std::move(plainOrder.front());
            plainOrder.pop_front();
            if (const auto it = plain.find(oldest); it != plain.end()) {
                plainBytes -= it->second->size();
                // No reader holds it (copies are only made under this lock): its storage is
                // reused. Plaintext buffers are made non-const, so taking them back is sound.
                if (it->second.use_count() == 1 && spare.size() < maxSpareBuffers) {
                    spare.push_back(std::move(const_cast<std::string&>(*it->second)));
                }
                plain.erase(it);
            }
        }
    }

    // Registers one fetch for the run's pieces that nobody fetches yet; one slot per index.
    std::vector<std::shared_ptr<PieceSlot>> startRun(const Source& source, const std::vector<std::int64_t>& run) {
        std::vector<std::shared_ptr<PieceSlot>> slots;
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<std::int64_t, std::shared_ptr<PieceSlot>>> unfetched;
        for (const std::int64_t index : run) {
            const Key key{source.contentId, index};
            if (const auto it = inflight.find(key); it != inflight.end()) {
                slots.push_back(it->second);
                continue;
            }
            auto slot = std::make_shared<PieceSlot>();
            inflight.emplace(key, slot);
            unfetched.emplace_back(index, slot);
            slots.push_back(std::move(slot));
        }
        if (!unfetched.empty()) {
            ++background;
            Task<void>::spawn([self = shared_from_this(), source, unfetched = std::move(unfetched)] {
                self->fetch(source, unfetched);
                self->backgroundEnded();
            });
        }
        return slots;
    }

    // One ranged fetch from the first to the last unfetched piece; every piece goes to the disk
    // cache before any waiter is released, so a piece is always in flight or on disk.
    void fetch(const Source& source, const std::vector<std::pair<std::int64_t, std::shared_ptr<PieceSlot>>>& slots) {
        const std::int64_t first = slots.front().first;
        const std::int64_t last = slots.back().first;
        std::map<std::int64_t, Bytes_> fetched;
        std::exception_ptr error;
        try {
            const auto current = engine();
            auto pieces = current->fetchEncryptedPieces(source.contentId, source.size, first, last);
            std::int64_t bytes = 0;
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const std::int64_t index = first + static_cast<std::int64_t>(k);
                cache->put({source.contentId, index}, pieces[k]);
                bytes += static_cast<std::int64_t>(pieces[k].size());
                fetched.emplace(index, std::make_shared<const std::string>(std::move(pieces[k])));
            }
            std::lock_guard<std::mutex> guard(lock);
            stats.requests += 1;
            stats.bytesFetched += bytes;
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& [index, slot] : slots) {
                const auto it = inflight.find({source.contentId, index});
                if (it != inflight.end() && it->second == slot) inflight.erase(it);
            }
        }
        for (const auto& [index, slot] : slots) {
            if (error) {
                slot->finish(nullptr, error);
            } else if (const auto it = fetched.find(index); it != fetched.end()) {
                slot->finish(it->second, nullptr);
            } else {
                slot->finish(nullptr, std::make_exception_ptr(EngineError::integrity(missingPiece)));
            }
        }
    }

    // Encrypted pieces from the disk cache, from a fetch already in flight, or from new fetches
    // of adjacent runs.
    std::map<std::int64_t, CipherPiece> ciphertext(const Source& source, const std::vector<std::int64_t>& indexes) {
        std::map<std::int64_t, CipherPiece> result;
        std::vector<std::pair<std::int64_t, std::shared_ptr<PieceSlot>>> waits;
        std::vector<std::int64_t> missing;
        for (const std::int64_t index : indexes) {
            const Key key{source.contentId, index};
            std::shared_ptr<PieceSlot> slot;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (const auto it = inflight.find(key); it != inflight.end()) slot = it->second;
            }
            if (slot) {
                waits.emplace_back(index, std::move(slot));
                continue;
            }
            if (auto bytes = cache->get(key, takeBuffer())) {
                result[index] = CipherPiece{std::make_shared<std::string>(std::move(*bytes)), true};
                std::lock_guard<std::mutex> guard(lock);
                stats.cacheHits += 1;
            } else {
                missing.push_back(index);
            }
        }
        const std::int64_t perRequest = std::max<std::int64_t>(1, piecesPerRequest);
        std::vector<std::int64_t> run;
        const auto flush = [&] {
            if (run.empty()) return;
            const auto slots = startRun(source, run);
            for (std::size_t k = 0; k < run.size(); ++k) waits.emplace_back(run[k], slots[k]);
            run.clear();
        };
        for (const std::int64_t index : missing) {
            if (run.empty() || (index == run.back() + 1 && static_cast<std::int64_t>(run.size()) < perRequest)) {
                run.push_back(index);
            } else {
                flush();
                run.push_back(index);
            }
        }
        flush();
        for (const auto& [index, slot] : waits) {
            // Shared with the other waiters: never altered in place.
            result[index] = CipherPiece{std::const_pointer_cast<std::string>(slot->wait(std::chrono::milliseconds(fetchWaitMs.load()))), false};
        }
        return result;
    }

    // Opens a whole piece, checking its tag; the encrypted copy then goes to recordChecked, in
    // the background, so later small reads of the piece need not open it whole again.
    Bytes_ decrypt(const Source& source, std::int64_t index, const CipherPiece& piece, const VTCrypto::SymmetricKey& key) {
        const auto expected = static_cast<std::size_t>(VTCrypto::pieceLength(index, source.size) + VTCrypto::tagSize);
        if (piece.bytes->size() != expected) throw VTCrypto::CryptoError(VTCrypto::CryptoError::Code::decryptFailed);
        std::string buffer = takeBuffer();
        buffer.resize(expected - static_cast<std::size_t>(VTCrypto::tagSize));
        VTCrypto::decryptPieceInto(bytesOf(*piece.bytes), static_cast<std::uint64_t>(index),
                                   index == source.pieceCount() - 1, key,
                                   std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
        recordInBackground(source, index, piece);
        return std::make_shared<std::string>(std::move(buffer));
    }

    // Records the block tags of an opened piece's stored copy, unless it has them; a copy read
    // from disk is this reader's own, and its storage then serves the next piece.
    void recordInBackground(const Source& source, std::int64_t index, const CipherPiece& piece) {
        Key key{source.contentId, index};
        auto name = opener(source);
        bool record = !cache->isChecked(key, name);
        if (record) {
            std::lock_guard<std::mutex> guard(lock);
            record = tagging < maxTagging;
            if (record) {
                ++tagging;
                ++background;
            }
        }
        if (!record) {
            if (piece.fromDisk) giveBuffer(std::move(*piece.bytes));
            return;
        }
        Task<void>::detached(TaskPriority::utility, [self = shared_from_this(), key = std::move(key),
                                                     name = std::move(name), piece] {
            self->cache->recordChecked(key, *piece.bytes, name);
            if (piece.fromDisk && piece.bytes.use_count() == 1) self->giveBuffer(std::move(*piece.bytes));
            {
                std::lock_guard<std::mutex> guard(self->lock);
                --self->tagging;
            }
            self->backgroundEnded();
        });
    }

    // Opens a stored piece whole only to check it, then records its block tags; the plaintext
    // is dropped. A piece that does not open is left to the read that needs it.
    void checkStored(const Source& source, std::int64_t index, const CipherPiece& piece) {
        const Key key{source.contentId, index};
        const auto name = opener(source);
        const auto expected = static_cast<std::size_t>(VTCrypto::pieceLength(index, source.size) + VTCrypto::tagSize);
        if (!piece.bytes || piece.bytes->size() != expected || cache->isChecked(key, name)) return;
        std::string scratch = takeBuffer();
        scratch.resize(expected - static_cast<std::size_t>(VTCrypto::tagSize));
        try {
            VTCrypto::decryptPieceInto(bytesOf(*piece.bytes), static_cast<std::uint64_t>(index),
                                       index == source.pieceCount() - 1, fileKey(source),
                                       std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(scratch.data()), scratch.size()));
            cache->recordChecked(key, *piece.bytes, name);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
        giveBuffer(std::move(scratch));
    }

    // Plaintext bytes lo ..< hi of a piece whose stored copy has block tags, read and checked
    // block by block and decrypted straight into `out`, without opening the whole piece. False
    // when the piece has to take the whole road: held in memory or being fetched or opened,
    // without tags, or found damaged (then deleted, so it is fetched and checked again).
    bool readChecked(const Source& source, const std::string& name, std::int64_t index, std::int64_t lo,
                     std::int64_t hi, char* out) {
        const Key key{source.contentId, index};
        {
            std::lock_guard<std::mutex> guard(lock);
            if (plain.count(key) != 0 || opening.count(key) != 0 || inflight.count(key) != 0) return false;
        }
        std::string cipher;
        if (cache->readChecked(key, name, lo, hi - lo, cipher) != ChunkCache::Checked::read) return false;
        const auto fileKeyOf = fileKey(source);
        VTCrypto::decryptPieceRangeUnchecked(bytesOf(cipher), static_cast<std::uint64_t>(index), lo, fileKeyOf,
                                             std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out),
                                                                     static_cast<std::size_t>(hi - lo)));
        std::lock_guard<std::mutex> guard(lock);
        stats.cacheHits += 1;
        stats.blockReads += 1;
        return true;
    }

    std::map<std::int64_t, Bytes_> plaintext(const Source& source, const std::vector<std::int64_t>& indexes) {
        std::map<std::int64_t, Bytes_> result;
        std::vector<std::int64_t> missing;
        std::vector<std::pair<std::int64_t, std::shared_ptr<PieceSlot>>> opened;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const std::int64_t index : indexes) {
                const Key key{source.contentId, index};
                if (const auto it = plain.find(key); it != plain.end()) {
                    result.emplace(index, it->second);
                } else if (const auto ahead = opening.find(key); ahead != opening.end()) {
                    opened.emplace_back(index, ahead->second);
                } else {
                    missing.push_back(index);
                }
            }
        }
        for (const auto& [index, slot] : opened) {
            // A piece opened ahead failed or went: this read takes the whole road itself.
            Bytes_ bytes;
            try {
                bytes = slot->wait(std::chrono::milliseconds(fetchWaitMs.load()));
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
            }
            if (bytes) {
                result.emplace(index, std::move(bytes));
            } else {
                missing.push_back(index);
            }
        }
        if (missing.empty()) return result;
        std::sort(missing.begin(), missing.end());
        result.merge(open(source, missing));
        return result;
    }

    // Fetches or reads the pieces and opens each whole.
    std::map<std::int64_t, Bytes_> open(const Source& source, const std::vector<std::int64_t>& missing) {
        std::map<std::int64_t, Bytes_> result;
        auto cipher = ciphertext(source, missing);
        const auto key = fileKey(source);
        for (const std::int64_t index : missing) {
            const auto it = cipher.find(index);
            if (it == cipher.end() || !it->second.bytes) throw EngineError::integrity(missingPiece);
            Bytes_ opened;
            try {
                opened = decrypt(source, index, it->second, key);
            } catch (const VTCrypto::CryptoError&) {
                if (!it->second.fromDisk) throw;
                // A damaged copy on disk: drop it and fetch the piece once more; only a fresh
                // copy that fails too fails the read.
                cache->remove({source.contentId, index});
                auto fresh = ciphertext(source, {index});
                const auto again = fresh.find(index);
                if (again == fresh.end() || !again->second.bytes) throw EngineError::integrity(missingPiece);
                opened = decrypt(source, index, again->second, key);
            }
            remember({source.contentId, index}, opened);
            result.emplace(index, std::move(opened));
        }
        return result;
    }

    // The read continues the previous read of the content, or starts at its beginning.
    bool isSequential(const Source& source, std::int64_t offset) {
        if (offset == 0) return true;
        std::lock_guard<std::mutex> guard(lock);
        const auto it = lastEnd.find(source.contentId);
        return it != lastEnd.end() && it->second == offset;
    }

    // Starts the disk reads of the pieces ahead that are on disk, each once per run of
    // sequential reads, so the kernel reads them in parallel with the decryption.
    void prepareAhead(const Source& source, std::int64_t from, std::int64_t to) {
        {
            std::lock_guard<std::mutex> guard(lock);
            auto [it, added] = preparedUpTo.try_emplace(source.contentId, from - 1);
            if (!added && (it->second < from - 1 || it->second > to)) it->second = from - 1;
            from = it->second + 1;
            it->second = std::max(it->second, to);
            if (preparedUpTo.size() > maxTrackedContents) preparedUpTo.clear();
        }
        for (std::int64_t index = from; index <= to; ++index) cache->prepare({source.contentId, index});
    }

    // Opens the next pieces already on disk in the background, so a sequential reader finds
    // them in memory instead of waiting on the disk and the decryption in turn.
    void openAhead(const Source& source, std::int64_t lastPiece, std::int64_t ahead) {
        const std::size_t budget = memoryLimit;
        const std::int64_t fits = static_cast<std::int64_t>(budget / 2 / static_cast<std::size_t>(VTCrypto::pieceSize));
        const std::int64_t count = std::min({ahead, maxOpenAhead, fits});
        const std::int64_t to = std::min(lastPiece + count, source.pieceCount() - 1);
        for (std::int64_t index = lastPiece + 1; index <= to; ++index) {
            const Key key{source.contentId, index};
            {
                std::lock_guard<std::mutex> guard(lock);
                if (plain.count(key) != 0 || opening.count(key) != 0 || inflight.count(key) != 0) continue;
            }
            if (!cache->contains(key)) continue;
            auto slot = std::make_shared<PieceSlot>();
            {
                std::lock_guard<std::mutex> guard(lock);
                if (plain.count(key) != 0 || !opening.emplace(key, slot).second) continue;
                ++background;
            }
            Task<void>::detached(TaskPriority::utility, [self = shared_from_this(), source, index, key, slot] {
                Bytes_ bytes;
                std::exception_ptr error;
                try {
                    auto opened = self->open(source, {index});
                    if (const auto it = opened.find(index); it != opened.end()) bytes = std::move(it->second);
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    std::lock_guard<std::mutex> guard(self->lock);
                    if (const auto it = self->opening.find(key); it != self->opening.end() && it->second == slot) {
                        self->opening.erase(it);
                    }
                }
                slot->finish(std::move(bytes), error);
                self->backgroundEnded();
            });
        }
    }

    void scheduleReadAhead(const Source& source, std::int64_t offset, std::int64_t end, std::int64_t lastPiece) {
        std::optional<std::int64_t> previous;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (const auto it = lastEnd.find(source.contentId); it != lastEnd.end()) previous = it->second;
            lastEnd[source.contentId] = end;
            if (lastEnd.size() > maxTrackedContents) lastEnd.clear();
        }
        if (!(offset == 0 || (previous && *previous == offset))) return;
        const std::int64_t ahead = readAheadPieces;
        if (ahead <= 0) return;
        const std::int64_t count = source.pieceCount();
        const std::int64_t from = lastPiece + 1;
        if (from >= count) return;
        const std::int64_t to = lastPiece > count - 1 - ahead ? count - 1 : lastPiece + ahead;
        prepareAhead(source, from, std::min(count - 1, lastPiece + prepareWindows * ahead));
        std::vector<std::int64_t> wanted;
        for (std::int64_t index = from; index <= to; ++index) {
            const Key key{source.contentId, index};
            {
                std::lock_guard<std::mutex> guard(lock);
                if (inflight.count(key) != 0 || plain.count(key) != 0) continue;
            }
            if (cache->contains(key)) continue;
            wanted.push_back(index);
        }
        openAhead(source, lastPiece, ahead);
        if (wanted.empty()) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            ++background;
        }
        Task<void>::detached(TaskPriority::utility, [self = shared_from_this(), source, wanted = std::move(wanted)] {
            try {
                self->ciphertext(source, wanted);
            } catch (...) {
                // Read-ahead only warms the disk cache; the read that needs the piece reports.
            }
            self->backgroundEnded();
        });
    }
};

PieceReader::PieceReader(std::shared_ptr<ChunkCache> cache, EngineFunction engine)
    : impl_(std::make_shared<Impl>(std::move(cache), std::move(engine))) {}

PieceReader::~PieceReader() = default;

const std::shared_ptr<ChunkCache>& PieceReader::cache() const { return impl_->cache; }

std::string PieceReader::read(const Source& source, std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length <= 0 || offset >= source.size) return {};
    std::int64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end) || end > source.size) end = source.size;
    const std::int64_t first = offset / VTCrypto::pieceSize;
    const std::int64_t last = (end - 1) / VTCrypto::pieceSize;
    // Asked on every read, so pieces held in memory are never served without a session.
    impl_->engine();
    // A read that skips about reads just its blocks of pieces already checked; a sequential one
    // takes whole pieces, opened ahead of it.
    const bool sequential = impl_->isSequential(source, offset);
    const std::string opener = sequential ? std::string() : Impl::opener(source);
    std::string out(static_cast<std::size_t>(end - offset), '\0');
    std::vector<std::int64_t> whole;
    for (std::int64_t index = first; index <= last; ++index) {
        const std::int64_t pieceStart = index * VTCrypto::pieceSize;
        const std::int64_t lo = std::max(offset, pieceStart) - pieceStart;
        const std::int64_t hi = std::min(pieceStart + VTCrypto::pieceLength(index, source.size), end) - pieceStart;
        if (sequential || !impl_->readChecked(source, opener, index, lo, hi, out.data() + (pieceStart + lo - offset))) {
            whole.push_back(index);
        }
    }
    if (!whole.empty()) {
        const auto pieces = impl_->plaintext(source, whole);
        for (const std::int64_t index : whole) {
            const auto it = pieces.find(index);
            if (it == pieces.end() || !it->second) throw EngineError::integrity(missingPiece);
            const std::int64_t pieceStart = index * VTCrypto::pieceSize;
            const std::int64_t lo = std::max(offset, pieceStart) - pieceStart;
            const std::int64_t hi = std::min(pieceStart + VTCrypto::pieceLength(index, source.size), end) - pieceStart;
            if (static_cast<std::int64_t>(it->second->size()) < hi) throw EngineError::integrity(missingPiece);
            std::memcpy(out.data() + (pieceStart + lo - offset), it->second->data() + lo, static_cast<std::size_t>(hi - lo));
        }
    }
    impl_->scheduleReadAhead(source, offset, end, last);
    return out;
}

void PieceReader::prefetchAll(const Source& source, const std::function<void(std::int64_t)>& progress) {
    if (source.size <= 0) return;
    const std::int64_t count = source.pieceCount();
    const auto batchSize = [this] {
        return std::max<std::int64_t>(1, impl_->engine()->options().downloadLanes) * std::max<std::int64_t>(1, piecesPerRequest());
    };
    std::int64_t start = 0;
    std::int64_t stop = std::min(batchSize() - 1, count - 1);
    for (;;) {
        std::vector<std::int64_t> indexes;
        for (std::int64_t index = start; index <= stop; ++index) indexes.push_back(index);
        const auto pieces = impl_->ciphertext(source, indexes);
        // Each piece is checked whole once, in parallel, so reads of a file kept on disk take
        // the fast road from the first; the batch's pieces leave memory before the next come.
        std::vector<Task<void>> checks;
        checks.reserve(pieces.size());
        for (const auto& [index, piece] : pieces) {
            checks.push_back(Task<void>::detached(TaskPriority::utility, [impl = impl_, &source, index = index, &piece] {
                impl->checkStored(source, index, piece);
            }));
        }
        for (const auto& check : checks) check.wait();
        if (progress) progress(std::min((stop + 1) * VTCrypto::pieceSize, source.size));
        if (stop + 1 >= count) return;
        start = stop + 1;
        stop = std::min(stop + batchSize(), count - 1);
    }
}

bool PieceReader::isFullyCached(const Source& source) const {
    const std::int64_t count = source.pieceCount();
    for (std::int64_t index = 0; index < count; ++index) {
        if (!impl_->cache->contains({source.contentId, index})) return false;
    }
    return true;
}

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
std::chrono::milliseconds PieceReader::fetchWaitLimit() const { return std::chrono::milliseconds(impl_->fetchWaitMs.load()); }
void PieceReader::setFetchWaitLimit(std::chrono::milliseconds value) { impl_->fetchWaitMs = std::max<std::int64_t>(1, value.count()); }
std::size_t PieceReader::memoryLimit() const { return impl_->memoryLimit; }
void PieceReader::setMemoryLimit(std::size_t value) { impl_->memoryLimit = value; }

void PieceReader::dropSecrets() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->dropSecretsLocked();
}

void PieceReader::waitUntilIdle() {
    const tasks::detail::BlockingWait blocking;
    std::unique_lock<std::mutex> guard(impl_->lock);
    impl_->idle.wait(guard, [this] { return impl_->background == 0; });
}

}  // namespace vt

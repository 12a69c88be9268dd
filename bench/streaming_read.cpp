// Reads a large file of the loopback test service through the streaming piece reader, the way a
// program reads a file on the streaming volume: sequentially in 128 KiB requests, cold (every
// piece from the service), warm on disk (a new reader over the filled piece cache) and warm in
// memory (every piece already decrypted), plus random 4 KiB reads, cold and warm. The disk
// cache is also read with its files dropped from the page cache first, as after a restart or
// under memory pressure: sequentially, and at random after the pieces were read once, counting
// how many pieces those random reads took from the disk cache whole rather than by blocks.
//
//   bench_streaming_read [size in MiB, default 256] [random reads, default 300] [rounds, default 3]
//
// Each sequential figure is the best of the rounds.
//
// References measured in the same run: the engine's whole-file download of the same file from
// the same service, and raw AES-256-GCM decryption of pieces already in memory.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ServedFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/streaming/ChunkCache.h"
#include "framework/streaming/PieceReader.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Random.h"

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;
using Clock_ = std::chrono::steady_clock;

constexpr std::int64_t P = VTCrypto::pieceSize;
constexpr std::int64_t requestSize = 128 * 1024;

double mbPerSecond(std::int64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Reads the whole file front to back; checks one piece's bytes so a wrong answer cannot pass.
double sequential(PieceReader& reader, const PieceReader::Source& source) {
    const auto start = Clock_::now();
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(requestSize));
    for (std::int64_t offset = 0; offset < source.size; offset += requestSize) {
        const std::string got = reader.read(source, offset, requestSize);
        if (offset % (64 * P) == 0) {
            bench::fillPiece(offset / P, expected.data(), expected.size());
            if (got.size() != expected.size() || std::memcmp(got.data(), expected.data(), got.size()) != 0) {
                throw std::runtime_error("the reader returned wrong bytes");
            }
        } else if (got.size() != static_cast<std::size_t>(std::min(requestSize, source.size - offset))) {
            throw std::runtime_error("the reader returned a short read");
        }
    }
    return Seconds(Clock_::now() - start).count();
}

// Drops the cache folder's files from the kernel's page cache, so reads go to the disk.
void dropFromPageCache(const std::filesystem::path& folder) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        const int fd = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct Latency {
    double p50 = 0;
    double p99 = 0;
    // Pieces taken from the disk cache whole (pieces opened ahead in the background included),
    // and those the reads took only blocks of.
    std::int64_t wholePieces = 0;
    std::int64_t blockReads = 0;
};

Latency randomReads(PieceReader& reader, const PieceReader::Source& source, int count, std::uint64_t seed) {
    reader.resetStats();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> offsets(1, (source.size - 4096) / 4096);
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const std::int64_t offset = offsets(random) * 4096;
        const auto start = Clock_::now();
        if (reader.read(source, offset, 4096).size() != 4096) throw std::runtime_error("a short random read");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto stats = reader.stats();
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], stats.cacheHits - stats.blockReads,
            stats.blockReads};
}

// AES-256-GCM opening of whole pieces already in memory, as fast as the library goes.
double rawDecryptMBps() {
    const auto key = crypto::SymmetricKey::random256();
    const std::vector<std::uint8_t> nonce(crypto::aesgcm::nonceSize, 7);
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(P), 1);
    std::vector<std::uint8_t> sealed(plain.size() + crypto::aesgcm::tagSize);
    crypto::aesgcm::sealDetached(key, nonce, {}, plain, sealed);
    // The best of several runs, as for the reads.
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const int pieces = 128;
        const auto start = Clock_::now();
        for (int i = 0; i < pieces; ++i) {
            if (!crypto::aesgcm::openDetached(key, nonce, {}, sealed, plain)) throw std::runtime_error("raw open failed");
        }
        best = std::max(best, mbPerSecond(pieces * P, Seconds(Clock_::now() - start).count()));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t sizeMiB = argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10)) : 256;
    const int randomCount = argc > 2 ? std::max(10, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 300;
    const int rounds = argc > 3 ? std::max(1, static_cast<int>(std::strtol(argv[3], nullptr, 10))) : 3;
    const std::int64_t size = sizeMiB * P;

    const std::string masterKeyText = base64URL(crypto::randomBytes(32));
    const KeyRing ring = *KeyRing::fromMasterKeyText(masterKeyText);
    const auto fileKey = VTCrypto::randomKey();
    auto served = std::make_unique<bench::ServedFile>(size, fileKey, ring, masterKeyText);

    const std::string home = bench::privateHome();
    auto mirror = std::make_shared<DriveMirror>(std::filesystem::path(home) / "drive.sqlite");
    auto engine = std::make_shared<Engine>(served->session(), mirror);
    const LocalNode node = engine->applyOne(served->node());
    const auto source = *PieceReader::Source::fromNode(node);
    const auto engineFunction = [engine] { return engine; };

    const auto cacheFolder = std::filesystem::path(home) / "cache";
    auto cache = std::make_shared<ChunkCache>(cacheFolder, 100'000'000'000);
    const auto downloaded = std::filesystem::path(home) / "download.bin";
    double download = 1e9;
    double cold = 1e9;
    double warmDisk = 1e9;
    double warmMemory = 1e9;
    double diskOnly = 1e9;
    for (int round = 0; round < rounds; ++round) {
        // The reference: the engine's whole-file download into a file beside the cache.
        const auto downloadStart = Clock_::now();
        engine->download(node, downloaded);
        download = std::min(download, Seconds(Clock_::now() - downloadStart).count());
        std::filesystem::remove(downloaded);
        // Cold: an empty cache, every piece from the service.
        cache->clear(false);
        {
            PieceReader reader(cache, engineFunction);
            cold = std::min(cold, sequential(reader, source));
            reader.waitUntilIdle();
        }
        // Warm disk: a new reader (nothing decrypted in memory) over the filled cache.
        {
            PieceReader reader(cache, engineFunction);
            warmDisk = std::min(warmDisk, sequential(reader, source));
            reader.waitUntilIdle();
        }
        // Disk only: the same with the cache files out of the page cache.
        dropFromPageCache(cacheFolder);
        {
            PieceReader reader(cache, engineFunction);
            diskOnly = std::min(diskOnly, sequential(reader, source));
            reader.waitUntilIdle();
        }
        // Warm memory: every piece already decrypted.
        {
            PieceReader reader(cache, engineFunction);
            reader.setMemoryLimit(static_cast<std::size_t>(size + P));
            sequential(reader, source);
            warmMemory = std::min(warmMemory, sequential(reader, source));
        }
    }
    const double raw = rawDecryptMBps();

    // Random 4 KiB reads: cold over an emptied cache, warm over the filled one with a new reader.
    cache->clear(false);
    Latency randomCold;
    {
        PieceReader reader(cache, engineFunction);
        randomCold = randomReads(reader, source, randomCount, 1);
        reader.waitUntilIdle();
    }
    {
        PieceReader reader(cache, engineFunction);
        reader.prefetchAll(source);
    }
    Latency randomWarm;
    {
        PieceReader reader(cache, engineFunction);
        randomWarm = randomReads(reader, source, randomCount, 2);
        reader.waitUntilIdle();
    }
    // Random reads of pieces read before (sequentially, by another reader of the same cache),
    // from the disk alone and then once more from the page cache.
    {
        PieceReader reader(cache, engineFunction);
        sequential(reader, source);
        reader.waitUntilIdle();
    }
    dropFromPageCache(cacheFolder);
    Latency randomDiskOnly;
    {
        PieceReader reader(cache, engineFunction);
        randomDiskOnly = randomReads(reader, source, randomCount, 3);
        reader.waitUntilIdle();
    }
    Latency randomReadBefore;
    {
        // The same offsets again, now in the page cache.
        PieceReader reader(cache, engineFunction);
        randomReadBefore = randomReads(reader, source, randomCount, 3);
        reader.waitUntilIdle();
    }

    std::printf("file: %lld MiB, sequential reads of %lld KiB (best of %d rounds), %d random reads of 4 KiB\n",
                static_cast<long long>(sizeMiB), static_cast<long long>(requestSize / 1024), rounds, randomCount);
    std::printf("engine download: %.1f MB/s\n", mbPerSecond(size, download));
    std::printf("cold sequential read: %.1f MB/s\n", mbPerSecond(size, cold));
    std::printf("warm disk sequential read: %.1f MB/s\n", mbPerSecond(size, warmDisk));
    std::printf("disk cache sequential read, page cache dropped: %.1f MB/s\n", mbPerSecond(size, diskOnly));
    std::printf("warm memory sequential read: %.1f MB/s\n", mbPerSecond(size, warmMemory));
    std::printf("raw AES-GCM decrypt: %.1f MB/s\n", raw);
    std::printf("cold read vs engine download: %.2f\n", download / cold);
    std::printf("warm disk read MB/s vs raw AES-GCM decrypt: %.2f\n", mbPerSecond(size, warmDisk) / raw);
    std::printf("disk cache read (page cache dropped) vs cold read: %.2f\n", cold / diskOnly);
    std::printf("random 4 KiB read latency, cold: p50 %.2f ms, p99 %.2f ms\n", randomCold.p50, randomCold.p99);
    std::printf("random 4 KiB read latency, warm: p50 %.3f ms, p99 %.3f ms\n", randomWarm.p50, randomWarm.p99);
    std::printf("random 4 KiB read latency, disk cache of pieces read before, page cache dropped: p50 %.0f us, p99 %.0f us\n",
                randomDiskOnly.p50 * 1000, randomDiskOnly.p99 * 1000);
    std::printf("random 4 KiB read latency, disk cache of pieces read before, page cache warm: p50 %.0f us, p99 %.0f us\n",
                randomReadBefore.p50 * 1000, randomReadBefore.p99 * 1000);
    std::printf("random 4 KiB reads of pieces read before, from the disk cache: %lld whole pieces, %lld of blocks alone "
                "(page cache dropped); %lld whole, %lld of blocks (page cache warm)\n",
                static_cast<long long>(randomDiskOnly.wholePieces), static_cast<long long>(randomDiskOnly.blockReads),
                static_cast<long long>(randomReadBefore.wholePieces), static_cast<long long>(randomReadBefore.blockReads));

    cache.reset();
    engine.reset();
    mirror.reset();
    served.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}

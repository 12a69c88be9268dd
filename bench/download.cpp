// Downloads a large file from the loopback test service through the download pipeline, straight
// from storage and through the service, beside a raw transfer of the same encrypted bytes with the
// same number of parallel ranged requests and no decryption.
//
//   bench_download [size in MiB, default 1024] [rounds, default 3]
//
// The raw transfer writes what it receives into a file the way the pipeline does (one batch at a
// time, at its offset), so the ratio shows what decryption and the pipeline add; the same
// transfer without a file is printed as the network's own ceiling.
//
// The service runs in a child process, so the content it holds stays out of this process's
// resident memory; the pipeline runs before any raw transfer, so their buffers do not count
// toward the pipeline's peak.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStatus.h"
#include "bench/ServedFile.h"
#include "framework/api/APIClient.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/DirectTransport.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "platform/crypto/Random.h"
#include "platform/net/HttpSession.h"
#include "testing/TestService.h"

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t P = VTCrypto::pieceSize;

struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

double mbPerSecond(std::int64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t sizeMiB = argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10)) : 1024;
    const int rounds = argc > 2 ? std::max(1, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 3;
    const std::int64_t size = sizeMiB * P;
    const std::int64_t encSize = VTCrypto::encryptedSize(size);

    const std::string masterKeyText = base64URL(crypto::randomBytes(32));
    const KeyRing ring = *KeyRing::fromMasterKeyText(masterKeyText);
    const auto fileKey = VTCrypto::randomKey();

    // The child starts before this process makes any thread.
    auto served = std::make_unique<bench::ServedFile>(size, fileKey, ring, masterKeyText);

    const std::string home = bench::privateHome();
    std::filesystem::path outFolder = home;
    if (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        std::string shm = "/dev/shm/vt-bench-XXXXXX";
        if (::mkdtemp(shm.data())) outFolder = shm;
    }
    const auto destination = outFolder / "big.bin";

    const StoredSession& session = served->session();
    auto mirror = std::make_shared<DriveMirror>(std::filesystem::path(home) / "drive.sqlite");
    auto engine = std::make_shared<Engine>(session, mirror);
    const LocalNode node = engine->applyOne(served->node());
    const int lanes = std::max(1, engine->options().downloadLanes);

    // ---- the pipeline, first ----
    auto pipeline = [&](bool direct) {
        engine->setDirect(DirectTransport::make(nullptr, direct));
        const std::int64_t before = bench::statusKiB("VmRSS");
        bench::resetPeak();
        const auto start = std::chrono::steady_clock::now();
        engine->download(node, destination);
        Run run;
        run.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        run.peakKiB = bench::statusKiB("VmHWM") - before;
        const auto stats = engine->direct()->stats();
        if ((direct ? stats.directReads : stats.workerReads) == 0) throw std::runtime_error("the reads took the wrong road");
        return run;
    };
    Run bestDirect{1e9, 0};
    Run bestService{1e9, 0};
    // The first round starts the task pool's threads and the connections; later rounds find the
    // memory those left behind.
    long firstPeakKiB = 0;
    long laterPeakKiB = 0;
    const std::string loadBefore = bench::loadAverage();
    for (int round = 0; round < rounds; ++round) {
        const Run d = pipeline(true);
        const Run s = pipeline(false);
        bestDirect.seconds = std::min(bestDirect.seconds, d.seconds);
        bestService.seconds = std::min(bestService.seconds, s.seconds);
        long& peak = round == 0 ? firstPeakKiB : laterPeakKiB;
        peak = std::max({peak, d.peakKiB, s.peakKiB});
    }
    // The file is what was stored (checked once, untimed).
    {
        std::ifstream in(destination, std::ios::binary);
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(P));
        std::vector<char> got(static_cast<std::size_t>(P));
        for (std::int64_t i = 0; i < VTCrypto::pieceCount(size); ++i) {
            const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(i, size));
            bench::fillPiece(i, expected.data(), length);
            in.read(got.data(), static_cast<std::streamsize>(length));
            if (std::memcmp(got.data(), expected.data(), length) != 0) {
                std::fprintf(stderr, "the downloaded file differs at piece %lld\n", static_cast<long long>(i));
                return 1;
            }
        }
    }
    std::filesystem::remove(destination);

    // ---- the raw transfer of the same bytes: same lanes, same batches, no decryption ----
    // Written like the pipeline writes: into a fresh file, one batch at a time, at its offset. The
    // same transfer without any file is measured too, as the network's own ceiling.
    const std::string contentId = *node.contentId;
    const auto api = std::make_shared<APIClient>(session.serverURL, session.token);
    const std::int64_t pieces = VTCrypto::pieceCount(size);
    const std::int64_t batches = (pieces + 7) / 8;
    const auto rawFile = outFolder / "raw.bin";
    auto raw = [&](bool direct, bool toFile) {
        const auto storage = DirectTransport::makeSession();
        const std::string url = direct ? api->contentURL(contentId).url : std::string();
        const int fd = toFile ? ::open(rawFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        if (toFile && fd < 0) throw std::runtime_error("cannot open the raw file");
        std::mutex writer;
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> failed{false};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int lane = 0; lane < lanes; ++lane) {
            threads.emplace_back([&] {
                std::string buffer(static_cast<std::size_t>(8 * VTCrypto::encPieceSize), '\0');
                for (std::int64_t b = next++; b < batches; b = next++) {
                    const auto range = VTCrypto::encryptedRange(b * 8, std::min(b * 8 + 7, pieces - 1), size);
                    const auto want = static_cast<std::size_t>(range.upper - range.lower + 1);
                    std::size_t got = 0;
                    try {
                        if (direct) {
                            net::HttpRequest request;
                            request.url = url;
                            request.setHeader("Range", "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper));
                            got = storage->sendInto(request, buffer.data(), buffer.size()).second;
                        } else {
                            got = api->contentInto(contentId, APIClient::ByteRange{range.lower, range.upper}, buffer.data(),
                                                   buffer.size());
                        }
                    } catch (const std::exception&) {
                        failed = true;
                    }
                    if (got != want) failed = true;
                    if (toFile && got == want) {
                        std::lock_guard<std::mutex> guard(writer);
                        if (::pwrite(fd, buffer.data(), got, static_cast<off_t>(range.lower)) != static_cast<ssize_t>(got)) failed = true;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        if (fd >= 0) ::close(fd);
        if (failed) throw std::runtime_error("the raw transfer failed");
        return Seconds(std::chrono::steady_clock::now() - start).count();
    };
    double rawDirect = 1e9, rawService = 1e9, netDirect = 1e9, netService = 1e9;
    for (int round = 0; round < rounds; ++round) {
        rawDirect = std::min(rawDirect, raw(true, true));
        rawService = std::min(rawService, raw(false, true));
        netDirect = std::min(netDirect, raw(true, false));
        netService = std::min(netService, raw(false, false));
    }
    std::filesystem::remove(rawFile);

    std::printf("file: %lld MiB (%lld encrypted bytes), %d lanes, batches of 8 pieces, best of %d rounds\n",
                static_cast<long long>(sizeMiB), static_cast<long long>(encSize), lanes, rounds);
    std::printf("download pipeline, direct: %.1f MB/s\n", mbPerSecond(encSize, bestDirect.seconds));
    std::printf("download pipeline, through the service: %.1f MB/s\n", mbPerSecond(encSize, bestService.seconds));
    std::printf("raw transfer written to a file, direct: %.1f MB/s\n", mbPerSecond(encSize, rawDirect));
    std::printf("raw transfer written to a file, through the service: %.1f MB/s\n", mbPerSecond(encSize, rawService));
    std::printf("raw transfer, network only, direct: %.1f MB/s\n", mbPerSecond(encSize, netDirect));
    std::printf("raw transfer, network only, through the service: %.1f MB/s\n", mbPerSecond(encSize, netService));
    std::printf("download vs raw transfer: %.2f (direct)\n", rawDirect / bestDirect.seconds);
    std::printf("download vs raw transfer: %.2f (through the service)\n", rawService / bestService.seconds);
    std::printf("download vs network-only transfer: %.2f (direct), %.2f (through the service)\n",
                netDirect / bestDirect.seconds, netService / bestService.seconds);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    std::printf("peak resident memory of the pipeline: %.1f MiB above its start in the first round, %.1f MiB in later "
                "rounds (lanes x batch = %d x 8 MiB = %d MiB)\n",
                static_cast<double>(firstPeakKiB) / 1024.0, static_cast<double>(laterPeakKiB) / 1024.0, lanes, lanes * 8);

    engine.reset();
    mirror.reset();
    served.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (outFolder != std::filesystem::path(home)) std::filesystem::remove_all(outFolder, ignored);
    return 0;
}

// Writes on the streaming volume: 128 KiB writes into a staging copy through the drive beside raw
// pwrite of the same data to a file in the same folder, the snapshot of a 1 GiB staging copy into
// the outbox, and the first write to a remote file, which downloads it whole before it returns.
//
//   bench_streaming_write [write MiB, default 512] [snapshot MiB, default 1024] [remote MiB, default 100] [rounds, default 3]
//
// The write figures are the best of the rounds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ServedFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/crypto/Random.h"
#include "platform/fs/FileSystem.h"

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;
using Clock_ = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::size_t requestSize = 128 * 1024;
constexpr std::int64_t MiB = 1024 * 1024;

double mbPerSecond(std::int64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

double drainAndTime(const Clock_::time_point start) { return Seconds(Clock_::now() - start).count(); }

// The whole file written front to back in 128 KiB writes through the drive.
double driveWrites(StreamingDrive& drive, std::uint64_t id, std::int64_t total, const std::vector<std::uint8_t>& block) {
    drive.setSize(id, 0);
    const auto start = Clock_::now();
    for (std::int64_t offset = 0; offset < total; offset += static_cast<std::int64_t>(requestSize)) {
        if (drive.write(id, offset, block) != block.size()) throw std::runtime_error("a short write");
    }
    return drainAndTime(start);
}

// The same writes with pwrite on one descriptor opened once.
double rawWrites(const stdfs::path& file, std::int64_t total, const std::vector<std::uint8_t>& block) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    const auto start = Clock_::now();
    for (std::int64_t offset = 0; offset < total; offset += static_cast<std::int64_t>(requestSize)) {
        if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) throw std::runtime_error("pwrite failed");
    }
    const double seconds = drainAndTime(start);
    ::close(fd);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t writeMiB = argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10)) : 512;
    const std::int64_t snapshotMiB = argc > 2 ? std::max(1L, std::strtol(argv[2], nullptr, 10)) : 1024;
    const std::int64_t remoteMiB = argc > 3 ? std::max(1L, std::strtol(argv[3], nullptr, 10)) : 100;
    const int rounds = argc > 4 ? std::max(1, static_cast<int>(std::strtol(argv[4], nullptr, 10))) : 3;

    const std::string masterKeyText = base64URL(crypto::randomBytes(32));
    const KeyRing ring = *KeyRing::fromMasterKeyText(masterKeyText);
    auto served = std::make_unique<bench::ServedFile>(remoteMiB * MiB, VTCrypto::randomKey(), ring, masterKeyText);
    const std::string home = bench::privateHome();
    SessionStore::save(served->session());
    auto drive = StreamingDrive::create(home, nullptr, 10'000'000'000);

    // ---- staging writes beside raw pwrite ----
    std::vector<std::uint8_t> block(requestSize);
    crypto::fillRandom(block);
    const auto made = drive->createFile("written.bin", StreamingDrive::rootID);
    drive->open(made.id, true, true);
    const auto rawFile = drive->stagingDir() / "raw.bin";
    double staged = 1e9;
    double raw = 1e9;
    for (int round = 0; round < rounds; ++round) {
        raw = std::min(raw, rawWrites(rawFile, writeMiB * MiB, block));
        staged = std::min(staged, driveWrites(*drive, made.id, writeMiB * MiB, block));
    }
    stdfs::remove(rawFile);
    drive->close(made.id, false, false);
    // That close snapshotted the written file; the outbox is emptied for the next figure.
    for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) stdfs::remove(entry.path());

    // ---- snapshot of a large staging copy ----
    const auto big = drive->createFile("large.bin", StreamingDrive::rootID);
    drive->open(big.id, true, true);
    drive->setSize(big.id, snapshotMiB * MiB);
    const auto bigCopy = *drive->tree().item(big.id)->staging();
    {
        // Real blocks, so a copy that is not a clone has to move them all.
        const int fd = ::open(bigCopy.c_str(), O_WRONLY);
        for (std::int64_t offset = 0; offset < snapshotMiB * MiB; offset += static_cast<std::int64_t>(requestSize)) {
            if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) throw std::runtime_error("fill failed");
        }
        ::fsync(fd);
        ::close(fd);
    }
    const auto snapshotStart = Clock_::now();
    drive->close(big.id, false, false);
    const double snapshot = drainAndTime(snapshotStart);
    std::int64_t snapshotAllocated = -1;
    for (const auto& entry : stdfs::directory_iterator(drive->outboxDir())) {
        if (entry.path().extension() == ".data") snapshotAllocated = fs::allocatedSize(entry.path());
    }
    // Both files hold all their blocks when the copy was not shared.
    const bool cloned = snapshotAllocated >= 0 && fs::freeSpace(drive->outboxDir()) >= 0 &&
                        stdfs::file_size(bigCopy) > 0 && snapshotAllocated < snapshotMiB * MiB / 2;

    // ---- first write to a remote file ----
    const LocalNode node = drive->engine()->applyOne(served->node());
    std::shared_ptr<StreamingDrive::Item> remote;
    {
        std::lock_guard<std::recursive_mutex> guard(drive->tree().lock());
        remote = drive->tree().itemFor(node, StreamingDrive::rootID);
    }
    drive->open(remote->id, true, true);
    const std::vector<std::uint8_t> one(1, 'x');
    const auto firstStart = Clock_::now();
    drive->write(remote->id, 0, one);
    const double firstWrite = drainAndTime(firstStart);
    const auto secondStart = Clock_::now();
    drive->write(remote->id, 1, one);
    const double secondWrite = drainAndTime(secondStart);

    std::printf("writes of %zu KiB, %lld MiB (best of %d rounds)\n", requestSize / 1024, static_cast<long long>(writeMiB), rounds);
    std::printf("staging write: %.1f MB/s\n", mbPerSecond(writeMiB * MiB, staged));
    std::printf("raw pwrite: %.1f MB/s\n", mbPerSecond(writeMiB * MiB, raw));
    std::printf("staging write vs raw pwrite: %.2f\n", raw / staged);
    std::printf("snapshot of a %lld MiB copy: %.3f s (clone %s; snapshot occupies %lld bytes)\n", static_cast<long long>(snapshotMiB),
                snapshot, cloned ? "worked" : "not available, copied", static_cast<long long>(snapshotAllocated));
    std::printf("first write to a %lld MiB remote file: %.3f s (%.1f MB/s download); the next write: %.3f ms\n",
                static_cast<long long>(remoteMiB), firstWrite, mbPerSecond(remoteMiB * MiB, firstWrite), secondWrite * 1000);

    drive.reset();
    served.reset();
    std::error_code ignored;
    stdfs::remove_all(home, ignored);
    return 0;
}

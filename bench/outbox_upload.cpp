// Uploads from the streaming drive's outbox against the loopback test service: a large file
// written through the drive and closed, timed from the close until it is on the service, beside
// the engine's own upload of the same bytes; then many small files written at once and drained;
// then the start-up after a run that ended with as many small files waiting.
//
//   bench_outbox_upload [large MiB, default 1024] [small files, default 1000] [small KiB, default 4]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/RandomFile.h"
#include "bench/ServedFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

double since(SteadyClock::time_point start) { return Seconds(SteadyClock::now() - start).count(); }

// Sets the drive's new-file pause for one measurement and puts the default back after it, so a
// later figure is taken with the pause it is labelled with.
class SettlePause {
public:
    SettlePause(StreamingDrive& drive, std::int64_t ms) : drive_(drive) { drive_.outbox().setNewFileSettleMs(ms); }
    ~SettlePause() { drive_.outbox().setNewFileSettleMs(StreamingDrive::Options{}.newFileSettleMs); }
    SettlePause(const SettlePause&) = delete;
    SettlePause& operator=(const SettlePause&) = delete;

private:
    StreamingDrive& drive_;
};

// The file's bytes written through the drive in 1 MiB writes.
void writeThrough(StreamingDrive& drive, std::uint64_t id, const stdfs::path& source) {
    std::ifstream in(source, std::ios::binary);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(MiB));
    std::int64_t offset = 0;
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        drive.write(id, offset, ByteView(block.data(), n));
        offset += static_cast<std::int64_t>(n);
    }
}

// Small files created, written and closed one after another, then drained; files a second.
double smallFiles(StreamingDrive& drive, int count, std::int64_t bytes, const std::string& folder) {
    const auto dir = drive.createDirectory(folder, StreamingDrive::rootID).id;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(bytes));
    crypto::fillRandom(body);
    const auto start = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
        const auto made = drive.createFile("f" + std::to_string(i) + ".bin", dir);
        drive.open(made.id, true, true);
        drive.write(made.id, 0, body);
        drive.close(made.id, false, false);
    }
    if (!drive.waitForUploads(600)) throw std::runtime_error("the small files did not drain");
    return count / since(start);
}

// Start-up recovery after a run that ended without a shutdown (as a killed one does) with `count`
// new files just closed and waiting in the outbox; seconds until the new run has sorted out what
// the old one left.
double recoverySeconds(const stdfs::path& folder, int count, std::int64_t bytes) {
    const StreamingDrive::Options held{.uploadLanes = 0, .newFileSettleMs = 0};
    std::vector<std::uint8_t> body(static_cast<std::size_t>(bytes));
    crypto::fillRandom(body);
    stdfs::create_directories(folder);
    {
        const auto drive = StreamingDrive::create(folder, nullptr, 1'000'000'000, held);
        for (int i = 0; i < count; ++i) {
            const auto made = drive->createFile("left " + std::to_string(i) + ".bin", StreamingDrive::rootID);
            drive->open(made.id, true, true);
            drive->write(made.id, 0, body);
            drive->close(made.id, false, false);
        }
    }
    const auto start = SteadyClock::now();
    const auto again = StreamingDrive::create(folder, nullptr, 1'000'000'000, held);
    again->outbox().recoverStaging();
    return since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t largeMiB = argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10)) : 1024;
    const int count = argc > 2 ? std::max(1, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 1000;
    const std::int64_t smallKiB = argc > 3 ? std::max(1L, std::strtol(argv[3], nullptr, 10)) : 4;
    try {
        testing::TestService::Options options;
        options.journalBodyLimit = 64;
        testing::TestService service(options);
        const std::string home = bench::privateHome();
        SettingsStore::update([](DriveSettings& s) { s.uploadSpeed = DriveSettings::UploadSpeed::fast; });
        SessionStore::save(testing::signedInSession(service, base64URL(crypto::randomBytes(32))));
        auto drive = StreamingDrive::create(home, nullptr, 1'000'000'000);
        const auto engine = drive->engine();
        engine->sync();

        const auto source = stdfs::path(home) / "source.bin";
        bench::writeRandomFile(source, largeMiB * MiB, 7);

        // ---- the engine's own upload of the bytes ----
        auto start = SteadyClock::now();
        const auto direct = engine->upload(source, "root", "engine.bin", {});
        const double engineSeconds = since(start);
        engine->api().deleteNode(direct.id);
        engine->api().purgeNode(direct.id);

        // ---- the same bytes written through the drive, closed and uploaded from the outbox ----
        double writeSeconds = 0;
        double outboxSeconds = 0;
        std::uint64_t made = 0;
        {
            // Measured without the new-file pause, which waits for a rename that never comes here.
            const SettlePause noPause(*drive, 0);
            made = drive->createFile("drive.bin", StreamingDrive::rootID).id;
            drive->open(made, true, true);
            start = SteadyClock::now();
            writeThrough(*drive, made, source);
            writeSeconds = since(start);
            start = SteadyClock::now();
            drive->close(made, false, false);
            if (!drive->waitForUploads(3600)) throw std::runtime_error("the large file did not upload");
            outboxSeconds = since(start);
        }
        const auto node = drive->nodeId(made);
        if (!node || engine->mirror().node(*node)->size != largeMiB * MiB) throw std::runtime_error("the upload is not whole");
        engine->api().deleteNode(*node);
        engine->api().purgeNode(*node);

        // ---- many small files ----
        const std::int64_t pauseMs = StreamingDrive::Options{}.newFileSettleMs;
        const double settled = smallFiles(*drive, count, smallKiB * 1024, "small, settling");
        double unsettled = 0;
        {
            const SettlePause noPause(*drive, 0);
            unsettled = smallFiles(*drive, count, smallKiB * 1024, "small");
        }

        const double recovery = recoverySeconds(stdfs::path(home) / "killed", count, smallKiB * 1024);

        const double mb = static_cast<double>(largeMiB * MiB) / 1e6;
        std::printf("large file: %lld MiB\n", static_cast<long long>(largeMiB));
        std::printf("engine upload: %.2f s (%.1f MB/s)\n", engineSeconds, mb / engineSeconds);
        std::printf("writes through the drive: %.2f s (%.1f MB/s)\n", writeSeconds, mb / writeSeconds);
        std::printf("outbox upload, from the close: %.2f s (%.1f MB/s)\n", outboxSeconds, mb / outboxSeconds);
        std::printf("outbox upload vs engine upload: %.2f\n", engineSeconds / outboxSeconds);
        std::printf("%d files of %lld KiB written and drained, %d lanes: %.0f files/s (new-file pause of %lld ms: %.0f files/s)\n",
                    count, static_cast<long long>(smallKiB), StreamingDrive::Options{}.uploadLanes, unsettled,
                    static_cast<long long>(pauseMs), settled);
        std::printf("start-up recovery with %d files waiting in the outbox after a run that was not shut down: %.2f s\n", count,
                    recovery);
        double load[3] = {0, 0, 0};
        if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

        drive.reset();
        std::error_code ignored;
        stdfs::remove_all(home, ignored);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_outbox_upload: %s\n", error.what());
        return 1;
    }
    return 0;
}

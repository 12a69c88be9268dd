// Uploads a 1 GiB file to the loopback test service, straight to storage and through the
// service, beside a raw upload of the same bytes (no encryption, the same number of parallel
// PUTs, the same routes). The service runs in a process of its own so that the content it keeps
// does not count towards this process's peak memory.
//
//   bench_upload [size in MiB] [rounds]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStatus.h"
#include "bench/RandomFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SettingsStore.h"
#include "platform/crypto/SymmetricKey.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Clock.h"

extern char** environ;

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t MiB = 1048576;

std::int64_t peakResidentKiB() { return bench::statusKiB("VmHWM"); }
std::int64_t residentKiB() { return bench::statusKiB("VmRSS"); }

// The service in a child process; stopped by closing its input.
struct ServiceProcess {
    pid_t pid = 0;
    int input = -1;
    std::string url, token, accountId, deviceId;

    ServiceProcess() {
        const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "upload_service";
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string path = helper.string();
        char* argv[] = {path.data(), nullptr};
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start " + path);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        std::string line;
        char c = 0;
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(fromChild[0]);
        std::istringstream words(line);
        words >> url >> token >> accountId >> deviceId;
        if (deviceId.empty()) throw std::runtime_error("the service did not start");
    }
    ~ServiceProcess() {
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Sends every part with `lanes` threads, each taking the next part number.
template <typename Send>
double timeParts(std::int64_t partCount, int lanes, Send send) {
    std::atomic<std::int64_t> next{1};
    std::atomic<bool> failed{false};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&] {
            try {
                for (std::int64_t n = next++; n <= partCount; n = next++) send(n);
            } catch (const std::exception& error) {
                std::cerr << "raw part failed: " << error.what() << "\n";
                failed = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) throw std::runtime_error("raw upload failed");
    return Seconds(std::chrono::steady_clock::now() - started).count();
}

// The raw part body: the file's plaintext bytes of that part, padded to the encrypted length the
// service expects, read the same way the engine reads them.
void readRawPart(int fd, std::int64_t n, std::int64_t size, std::string& body) {
    const std::int64_t perPart = VTCrypto::piecesPerPartForSize(size);
    const std::int64_t first = (n - 1) * perPart;
    const std::int64_t last = std::min(first + perPart, VTCrypto::pieceCount(size)) - 1;
    const std::int64_t plain = std::min((last + 1) * VTCrypto::pieceSize, size) - first * VTCrypto::pieceSize;
    body.resize(static_cast<std::size_t>(plain + (last - first + 1) * VTCrypto::tagSize));
    std::int64_t got = 0;
    while (got < plain) {
        const auto r = ::pread(fd, body.data() + got, static_cast<std::size_t>(plain - got),
                               static_cast<off_t>(first * VTCrypto::pieceSize + got));
        if (r <= 0) throw std::runtime_error("short read");
        got += r;
    }
}

void removeUploaded(Engine& engine, const LocalNode& node) {
    engine.api().deleteNode(node.id);
    engine.api().purgeNode(node.id);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t size = (argc > 1 ? std::stoll(argv[1]) : 1024) * MiB;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    try {
        ServiceProcess service;

        std::string home = (std::filesystem::temp_directory_path() / "vt-bench-upload-XXXXXX").string();
        if (::mkdtemp(home.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::setenv("VT_HOME", home.c_str(), 1);
        DriveSettings settings;
        settings.uploadSpeed = DriveSettings::UploadSpeed::fast;
        SettingsStore::save(settings);

        StoredSession session;
        session.serverURL = service.url;
        session.token = service.token;
        session.accountId = service.accountId;
        session.email = "bench@example.com";
        session.deviceId = service.deviceId;
        session.deviceName = "Bench";
        session.masterKey = base64URL(crypto::SymmetricKey::random256().bytes());
        session.signedInAt = Clock::nowMs();
        auto mirror = std::make_shared<DriveMirror>(std::filesystem::path(home) / "drive.sqlite");
        Engine engine(session, mirror);
        engine.sync();

        const auto file = std::filesystem::path(home) / "bench.bin";
        bench::writeRandomFile(file, size, 42);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int lanes = engine.options().uploadLanes;
        const double mb = static_cast<double>(size) / 1e6;
        const auto tag = VTCrypto::nameTag("root", "raw.bin", engine.keys().subkeys());
        const auto sealed = VTCrypto::encryptName("raw.bin", engine.keys().subkeys());
        const auto wrapped = base64URL(VTCrypto::wrapFileKey(VTCrypto::randomKey(), engine.keys().subkeys()));

        // Raw parts, the file's bytes padded to the encrypted lengths, with as many threads as the
        // engine has lanes: straight to storage through signed part URLs, or through the service.
        const auto rawUpload = [&](bool direct) {
            const auto opened = engine.api().startUpload(std::nullopt, "root", sealed, tag, size, wrapped, 0, false);
            std::vector<std::string> urls(static_cast<std::size_t>(opened.partCount + 1));
            if (direct) {
                for (std::int64_t from = 1; from <= opened.partCount; from += 64) {
                    std::vector<std::int64_t> ask;
                    for (std::int64_t n = from; n < from + 64 && n <= opened.partCount; ++n) ask.push_back(n);
                    for (const auto& entry : engine.api().partURLs(opened.uploadId, ask).urls) {
                        urls[static_cast<std::size_t>(entry.n)] = entry.url;
                    }
                }
            }
            const auto storage = DirectTransport::makeSession();
            const double seconds = timeParts(opened.partCount, lanes, [&](std::int64_t n) {
                thread_local std::string body;
                readRawPart(fd, n, size, body);
                if (!direct) {
                    engine.api().uploadPart(opened.uploadId, n, body);
                    return;
                }
                net::HttpRequest request;
                request.method = "PUT";
                request.url = urls[static_cast<std::size_t>(n)];
                request.borrowedBody = std::string_view(body);
                request.setHeader("Content-Type", "application/octet-stream");
                const auto response = storage->send(request);
                if (response.status != 200) throw std::runtime_error("storage answered " + std::to_string(response.status));
            });
            engine.api().abortUpload(opened.uploadId);
            return mb / seconds;
        };
        // One upload through the engine: its rate, and the peak resident memory above `start`.
        struct Run {
            double rate = 0;
            double peakMiB = 0;
        };
        const auto engineUpload = [&](const char* name, std::int64_t startKiB) {
            bench::resetPeak();
            const auto started = std::chrono::steady_clock::now();
            const auto node = engine.upload(file, "root", name);
            Run run;
            run.rate = mb / Seconds(std::chrono::steady_clock::now() - started).count();
            run.peakMiB = static_cast<double>(peakResidentKiB() - startKiB) / 1024.0;
            removeUploaded(engine, node);
            return run;
        };
        const std::string loadBefore = bench::loadAverage();
        auto directTransport = engine.direct();
        const auto throughTheService = [&](bool on) {
            engine.setDirect(on ? DirectTransport::make(nullptr, false) : directTransport);
        };

        // The memory first, before anything else of this process has run: an upload straight to
        // storage, then one through the service, each measured from the resident size before the
        // first (what an upload adds, its task pool threads and connections included). They also
        // warm the service's memory and the file's pages, so they are not timed.
        const std::int64_t startKiB = residentKiB();
        const double directPeakMiB = engineUpload("first.bin", startKiB).peakMiB;
        throughTheService(true);
        const double servicePeakMiB = engineUpload("first.bin", startKiB).peakMiB;
        throughTheService(false);

        // Then alternating rounds; the machine is shared, so the best round of each counts.
        double rawDirect = 0, direct = 0, rawService = 0, throughService = 0;
        for (int round = 0; round < rounds; ++round) {
            rawDirect = std::max(rawDirect, rawUpload(true));
            direct = std::max(direct, engineUpload("direct.bin", residentKiB()).rate);
        }
        throughTheService(true);
        for (int round = 0; round < rounds; ++round) {
            rawService = std::max(rawService, rawUpload(false));
            throughService = std::max(throughService, engineUpload("service.bin", residentKiB()).rate);
        }
        throughTheService(false);
        ::close(fd);

        const std::int64_t budget = engine.options().uploadMemoryBudget;
        const double budgetMiB = static_cast<double>(budget) / static_cast<double>(MiB);
        const std::int64_t partSize = VTCrypto::piecesPerPartForSize(size) * VTCrypto::encPieceSize;
        const std::int64_t buffers = std::clamp<std::int64_t>(budget / partSize, lanes, 2 * std::int64_t{lanes});
        std::printf("upload size: %lld MiB, lanes: %d, part buffers: %lld of %.1f MiB, best of %d rounds\n",
                    static_cast<long long>(size / MiB), lanes, static_cast<long long>(buffers),
                    static_cast<double>(partSize) / static_cast<double>(MiB), rounds);
        std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
        std::printf("raw transfer (storage): %.1f MB/s\n", rawDirect);
        std::printf("upload direct: %.1f MB/s\n", direct);
        std::printf("upload vs raw transfer: %.3f (direct), peak %.1f MiB above the start (budget %.1f MiB)\n",
                    direct / rawDirect, directPeakMiB, budgetMiB);
        std::printf("raw transfer (service): %.1f MB/s\n", rawService);
        std::printf("upload through the service: %.1f MB/s\n", throughService);
        std::printf("upload vs raw transfer: %.3f (through the service), peak %.1f MiB above the start (budget %.1f MiB)\n",
                    throughService / rawService, servicePeakMiB, budgetMiB);
        std::printf("resident at the start: %.1f MiB\n", static_cast<double>(startKiB) / 1024.0);
        std::filesystem::remove_all(home);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "bench_upload: " << error.what() << "\n";
        return 1;
    }
}

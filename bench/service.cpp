// The loopback test service's cost per request as one folder fills: small files uploaded one after
// another through the engine into one folder of an account that already holds other nodes, with
// each kind of request timed when the folder holds a tenth of the files and when it holds them all.
// Every test and benchmark stands on this service; a request that grows with the account or the
// folder takes its time from the client being measured.
//
// Prints "<request> µs at <n> files: A, at <N> files: B (B/A)" for uploads (start, part, complete,
// through the engine), renames in the folder, account reads, trash listings and change pages, and
// the process's CPU per file created while the folder filled.
//
//   bench_service [files in the folder, default 10000] [other nodes in the account, default 100000]

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/ProcessStatus.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kSamples = 200;  // requests of each kind per measurement

double seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// User and system CPU of the whole process (client and service), in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto value = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return value(usage.ru_utime) + value(usage.ru_stime);
}

// Microseconds per call of `request`, over kSamples calls.
double microsEach(const std::function<void(int)>& request) {
    const auto start = Steady::now();
    for (int i = 0; i < kSamples; ++i) request(i);
    return seconds(start, Steady::now()) * 1e6 / kSamples;
}

struct Figures {
    double upload = 0;
    double rename = 0;
    double account = 0;
    double trash = 0;
    double changes = 0;
};

class Bench {
public:
    Bench(vt::testing::TestService& service, vt::Engine& engine, std::filesystem::path source)
        : service_(service), engine_(engine), source_(std::move(source)) {}

    void makeFolder() { folder_ = engine_.createFolder("root", "Inbox", std::nullopt, 1'700'000'000'000).id; }

    // Uploads files into the folder until it holds `count`.
    void fillTo(int count) {
        while (made_ < count) upload();
    }

    Figures measure() {
        Figures f;
        f.upload = microsEach([&](int) { upload(); });
        const vt::KeyRing& keys = engine_.keys();
        f.rename = microsEach([&](int i) {
            const std::string name = "renamed " + std::to_string(renames_++) + ".txt";
            engine_.api().updateNode(files_[files_.size() - 1 - static_cast<std::size_t>(i)], std::nullopt, keys.encryptName(name), keys.tag(folder_, name),
                                     std::nullopt, false);
        });
        f.account = microsEach([&](int) { engine_.api().me(); });
        f.trash = microsEach([&](int) { engine_.api().trash(); });
        f.changes = microsEach([&](int) { engine_.api().changes(service_.latestSeq() - 1, 100); });
        return f;
    }

    // A few of the first files in the trash, so that its listing has something to answer.
    void trashSome(int count) {
        for (int i = 0; i < count; ++i) engine_.api().deleteNode(files_[static_cast<std::size_t>(i)]);
    }

    int made() const { return made_; }

private:
    void upload() {
        const auto node = engine_.upload(source_, folder_, "file " + std::to_string(made_) + ".txt");
        files_.push_back(node.id);
        ++made_;
    }

    vt::testing::TestService& service_;
    vt::Engine& engine_;
    std::filesystem::path source_;
    std::string folder_;
    std::vector<std::string> files_;
    int made_ = 0;
    int renames_ = 0;
};

// Other nodes of the account: folders of a thousand files each, added straight into the service.
void fillAccount(vt::testing::TestService& service, const vt::KeyRing& keys, int count) {
    const std::string wrapped(76, 'k');
    std::string parent;
    for (int i = 0; i < count; ++i) {
        if (i % 1000 == 0) {
            const std::string name = "Album " + std::to_string(i / 1000);
            parent = service.addFolder("root", keys.encryptName(name), keys.tag("root", name)).id;
            continue;
        }
        const std::string name = "IMG_" + std::to_string(100000 + i) + ".jpg";
        service.addFile(parent, keys.encryptName(name), keys.tag(parent, name), std::string(16, 'x'), 1'000'000, wrapped);
    }
}

void report(const char* request, int small, int large, double a, double b) {
    std::printf("%s µs at %d files: %.0f, at %d files: %.0f (%.2f)\n", request, small, a, large, b, b / a);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(10 * kSamples, std::atoi(argv[1])) : 10'000;
    const int others = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100'000;
    const int small = files / 10;

    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-service-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path home = pattern;
    ::setenv("VT_HOME", home.c_str(), 1);
    std::printf("load average: %s\n", vt::bench::loadAverage().c_str());

    int status = 0;
    try {
        vt::testing::TestService::Options options;
        options.journalBodyLimit = 64;  // the journal keeps every request; not their bodies
        vt::testing::TestService service(options);
        const auto masterKey = vt::base64URL(vt::crypto::randomBytes(32));
        const auto keys = *vt::KeyRing::fromMasterKeyText(masterKey);
        fillAccount(service, keys, others);

        const vt::StoredSession session = vt::testing::signedInSession(service, masterKey, 0, "Bench");
        auto mirror = std::make_shared<vt::DriveMirror>(home / "drive.sqlite");
        vt::Engine engine(session, mirror);
        engine.sync();

        const auto source = home / "small.txt";
        std::ofstream(source) << std::string(1000, 'a');

        Bench bench(service, engine, source);
        bench.makeFolder();
        auto start = Steady::now();
        double cpu = cpuSeconds();
        bench.fillTo(small);
        const double fillSmallSeconds = seconds(start, Steady::now());
        const double fillSmallCpu = cpuSeconds() - cpu;
        bench.trashSome(5);
        const Figures atSmall = bench.measure();

        start = Steady::now();
        cpu = cpuSeconds();
        const int before = bench.made();
        bench.fillTo(files);
        const double fillLargeSeconds = seconds(start, Steady::now());
        const double fillLargeCpu = cpuSeconds() - cpu;
        const Figures atLarge = bench.measure();

        std::printf("account: %d other nodes; one folder filled to %d files\n", others, files);
        report("upload", small, files, atSmall.upload, atLarge.upload);
        report("rename", small, files, atSmall.rename, atLarge.rename);
        report("account", small, files, atSmall.account, atLarge.account);
        report("trash listing", small, files, atSmall.trash, atLarge.trash);
        report("change page", small, files, atSmall.changes, atLarge.changes);
        std::printf("CPU ms per file created, first %d files: %.2f (%.2f ms wall)\n", small, fillSmallCpu * 1e3 / small,
                    fillSmallSeconds * 1e3 / small);
        const int later = files - before;
        std::printf("CPU ms per file created, files %d to %d: %.2f (%.2f ms wall)\n", before, files, fillLargeCpu * 1e3 / later,
                    fillLargeSeconds * 1e3 / later);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_service: %s\n", error.what());
        status = 1;
    }
    std::printf("load average: %s\n", vt::bench::loadAverage().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}

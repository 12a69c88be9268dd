// New contents for a large file through the File Provider extension, beside an engine upload of
// the same bytes replacing a file of its own. The extension's modification adds a sync, the
// lookups and the request's task to the upload; the ratio shows what they cost.
//
//   bench_modify [size in MiB, default 256] [rounds, default 3]
//
// Prints "modify vs engine upload: R" with R = engine upload time / modification time, the
// best round of each (1.0: the modification is as fast as the bare upload).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "bench/RandomFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "platform/crypto/Random.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using namespace vt;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t MiB = 1048576;

template <typename F>
double timed(F f) {
    const auto started = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t size = (argc > 1 ? std::stoll(argv[1]) : 256) * MiB;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    try {
        testing::TempHome home("vt-bench-modify");
        testing::TempFolder systemTemp("vt-bench-modify-system");
        testing::TestService service;
        DriveSettings settings;
        settings.uploadSpeed = DriveSettings::UploadSpeed::fast;
        SettingsStore::save(settings);
        SessionStore::save(testing::signedInSession(service, base64URL(crypto::randomBytes(32))));

        auto manager = std::make_shared<testing::RecordingManager>(systemTemp.path());
        testing::ManagerInstallation installed(manager);
        FileProviderExtension extension(fp::Domain{"main", "Vantrel"});
        testing::SystemHarness harness(extension, std::chrono::minutes(10));

        const auto file = home.path() / "contents.bin";
        bench::writeRandomFile(file, size, 7);

        // One file made through the extension, one by the engine: each round replaces both.
        auto made = harness
                        .startCreateItem(std::make_shared<fp::TemplateItem>(fp::ItemIdentifier("new"),
                                                                            fp::ItemIdentifier::rootContainer(),
                                                                            "through-extension.bin"),
                                         fp::ItemFields::contents, file)
                        .wait();
        if (made.error) throw std::runtime_error(std::string("creation failed: ") + made.error->what());
        const auto identifier = made.item->itemIdentifier();
        auto engine = extension.provider().engine();
        auto engineNode = engine->upload(file, "root", "through-engine.bin");

        double bestModify = std::numeric_limits<double>::max();
        double bestEngine = std::numeric_limits<double>::max();
        for (int round = 1; round <= rounds; ++round) {
            const double e = timed([&] {
                engineNode = engine->upload(file, "root", engineNode.name, engineNode.id, false, false,
                                            Clock::nowMs());
            });
            // What the system holds of the item is its own business, outside the timing.
            const auto held = harness.item(identifier);
            if (held.error) throw std::runtime_error(held.error->what());
            auto changed = std::make_shared<fp::TemplateItem>(identifier, held.item->parentItemIdentifier(),
                                                              held.item->filename());
            const double m = timed([&] {
                const auto result = harness
                                        .startModifyItem(changed, held.item->itemVersion(), fp::ItemFields::contents,
                                                         file)
                                        .wait();
                if (result.error) throw std::runtime_error(std::string("modification failed: ") + result.error->what());
            });
            bestModify = std::min(bestModify, m);
            bestEngine = std::min(bestEngine, e);
            const double mb = static_cast<double>(size) / 1e6;
            std::printf("round %d: engine upload %.2f s (%.0f MB/s), modify %.2f s (%.0f MB/s)\n", round, e, mb / e, m,
                        mb / m);
        }
        std::printf("modify vs engine upload: %.2f\n", bestEngine / bestModify);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_modify: " << e.what() << "\n";
        return 1;
    }
}

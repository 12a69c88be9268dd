// Listings, change batches and materialisation through the extension, as the system drives them:
// a folder of 50,000 children and a working set of 200,000 nodes enumerated page by page (one
// enumerator per listing), the first change batch of 100,000 rows with its peak memory, and a
// 256 MiB file fetched through the extension beside the engine's own download of it from the
// loopback service.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "bench/ProcessStatus.h"
#include "bench/RandomFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/store/SessionStore.h"
#include "platform/crypto/Random.h"
#include "platform/log/Log.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolderChildren = 50'000;
constexpr int kWorkingSet = 200'000;  // live nodes besides the root
constexpr int kChanged = 100'000;
constexpr std::int64_t kFileSize = 256LL * 1048576;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Node i: the first 50,000 are files of the folder "big"; the rest are folders of 100 files
// each (one folder, then its 99 files) under "other". Sequence numbers follow i.
vt::LocalNode makeNode(int i) {
    vt::LocalNode n;
    const bool inBig = i < kFolderChildren;
    const bool folder = !inBig && (i - kFolderChildren) % 100 == 0;
    n.id = "n" + std::to_string(1'000'000 + i);
    if (inBig) {
        n.parentId = "big";
    } else if (folder) {
        n.parentId = "other";
    } else {
        n.parentId = "n" + std::to_string(1'000'000 + kFolderChildren + (i - kFolderChildren) / 100 * 100);
    }
    n.isFolder = folder;
    n.name = (folder ? "Folder " : "Photo ") + std::to_string((i * 7919) % 1'000'003) + (folder ? "" : ".jpg");
    n.nameTag = "tag" + std::to_string(i);
    n.size = folder ? 0 : 100'000 + i;
    n.encSize = folder ? 0 : n.size + 16;
    if (!folder) {
        n.contentId = "c" + std::to_string(i);
        n.wrappedKey = "d3JhcHBlZC1rZXk";
    }
    n.version = 1;
    n.mtime = 1'700'000'000'000 + i;
    n.ctime = 1'700'000'000'000;
    n.seq = 10 + i;
    return n;
}

vt::LocalNode folderNode(const std::string& id, const std::string& name, std::int64_t seq) {
    vt::LocalNode n;
    n.id = id;
    n.parentId = id == "root" ? std::nullopt : std::optional<std::string>("root");
    n.isFolder = true;
    n.name = name;
    n.nameTag = "tag-" + id;
    n.seq = seq;
    return n;
}

// Lists a container through one enumerator; returns items/s, or -1 when it failed.
double listRate(vt::testing::SystemHarness& harness, const vt::fp::ItemIdentifier& container, std::size_t expected) {
    const auto start = Clock::now();
    const auto listing = harness.list(container);
    const auto end = Clock::now();
    if (listing.error || listing.items.size() != expected) {
        std::printf("listing of %s failed: %zu items\n", container.rawValue().c_str(), listing.items.size());
        return -1;
    }
    return static_cast<double>(listing.items.size()) / seconds(start, end);
}

}  // namespace

int main() {
    vt::testing::TempHome home("vt-bench-listing");
    vt::testing::TempFolder local("vt-bench-listing-local");
    vt::testing::TestService service;
    vt::SessionStore::save(vt::testing::signedInSession(service, vt::base64URL(vt::crypto::randomBytes(32))));
    auto manager = std::make_shared<vt::testing::RecordingManager>(home.path());
    vt::testing::ManagerInstallation installed(manager);
    vt::LogCapture quiet;

    vt::FileProviderExtension extension(vt::fp::Domain{"main", "Vantrel"});
    vt::testing::SystemHarness harness(extension, std::chrono::minutes(10));
    auto& provider = extension.provider();
    auto& mirror = provider.mirror();
    // The first engine of a session adopts the mirror for its account (emptying it): build it
    // before the mirror is filled, as after the first request of a session.
    auto engine = provider.engine();
    mirror.db.transaction([&] {
        mirror.upsert(folderNode("root", "Vantrel", 1));
        mirror.upsert(folderNode("big", "Big", 2));
        mirror.upsert(folderNode("other", "Other", 3));
        for (int i = 0; i < kWorkingSet - 2; ++i) mirror.upsert(makeNode(i));
    });
    // The feed has been read through every row: the first page's sync brings nothing.
    mirror.setCursor(mirror.maxSeq());

    const double folderRate = listRate(harness, vt::fp::ItemIdentifier("big"), kFolderChildren);
    const double workingSetRate = listRate(harness, vt::fp::ItemIdentifier::workingSet(), kWorkingSet);

    // The first change batch of a system that last saw the drive 100,000 changes ago.
    const std::int64_t since = mirror.maxSeq() - kChanged;
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak resident size
    const auto rssBefore = vt::bench::statusKiB("VmRSS");
    const auto batchStart = Clock::now();
    auto batch = harness.changes(vt::fp::ItemIdentifier::workingSet(), vt::fp::SyncAnchor{std::to_string(since)});
    const auto batchEnd = Clock::now();
    const auto peak = vt::bench::statusKiB("VmHWM");
    const std::size_t batchRows = batch.updated.size() + batch.deleted.size();
    batch = {};

    // The engine's download and the extension's fetch of the same 256 MiB file, best of three.
    const auto source = local.path() / "big.bin";
    vt::bench::writeRandomFile(source, kFileSize, 42);
    const auto node = engine->upload(source, "root", "big.bin");
    std::filesystem::remove(source);
    double bestEngine = 1e9;
    double bestFetch = 1e9;
    bool fetchFailed = false;
    for (int round = 0; round < 3; ++round) {
        const auto target = local.path() / "engine.bin";
        auto start = Clock::now();
        engine->download(node, target);
        bestEngine = std::min(bestEngine, seconds(start, Clock::now()));
        std::filesystem::remove(target);

        start = Clock::now();
        const auto fetched = harness.fetchContents(vt::fp::ItemIdentifier(node.id));
        bestFetch = std::min(bestFetch, seconds(start, Clock::now()));
        if (fetched.error || !fetched.url || std::filesystem::file_size(*fetched.url) != kFileSize) fetchFailed = true;
        if (fetched.url) std::filesystem::remove(*fetched.url);
    }

    std::printf("folder children: %d, working set: %d, page size: 500\n", kFolderChildren, kWorkingSet);
    std::printf("folder listing items/s: %.0f\n", folderRate);
    std::printf("working set items/s: %.0f\n", workingSetRate);
    std::printf("first change batch rows: %zu\n", batchRows);
    std::printf("first change batch seconds: %.3f\n", seconds(batchStart, batchEnd));
    std::printf("first change batch peak memory MiB: %.1f (resident before: %.1f)\n", peak / 1024.0,
                rssBefore / 1024.0);
    std::printf("engine download MiB/s: %.0f\n", 256.0 / bestEngine);
    std::printf("extension fetch MiB/s: %.0f\n", 256.0 / bestFetch);
    std::printf("fetch vs engine download: %.3f\n", bestEngine / bestFetch);
    const bool ok = folderRate > 0 && workingSetRate > 0 && batchRows == static_cast<std::size_t>(kChanged) &&
                    !fetchFailed && harness.violations().empty();
    return ok ? 0 : 1;
}

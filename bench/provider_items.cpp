// Item lookups of mirrored nodes through the extension's item request, from 8 threads at once,
// each thread keeping one request in flight as the system does; beside the bare mirror lookup
// of the same ids in the same run. The drive holds 20,000 nodes (files in folders, some pinned
// and shared), already in the mirror, so every request is answered without the network.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/store/SessionStore.h"
#include "platform/crypto/Random.h"
#include "platform/log/Log.h"
#include "testing/FileProviderHarness.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 20'000;
constexpr int kThreads = 8;
constexpr int kPerThread = 25'000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

vt::LocalNode makeNode(int i) {
    vt::LocalNode n;
    const bool folder = i % 20 == 0;
    n.id = (folder ? "d" : "f") + std::to_string(i);
    // Folder d(20k) holds the next nineteen files and the folder after it: a chain of folders.
    n.parentId = i < 20 ? std::string("root") : "d" + std::to_string(((i - 1) / 20) * 20);
    n.isFolder = folder;
    n.name = folder ? "Folder " + std::to_string(i) : "Document " + std::to_string(i) + ".pdf";
    n.nameTag = "tag" + std::to_string(i);
    n.size = folder ? 0 : 40'000 + i;
    n.encSize = folder ? 0 : n.size + 16;
    if (!folder) {
        n.contentId = "c" + std::to_string(i);
        n.wrappedKey = "d3JhcHBlZC1rZXk";
    }
    n.version = 1;
    n.mtime = 1'700'000'000'000 + i;
    n.ctime = 1'700'000'000'000;
    n.seq = i + 2;
    return n;
}

// Runs `lookup` kPerThread times on each of kThreads threads over the ids; returns lookups/s.
template <typename Lookup>
double measure(const std::vector<std::string>& ids, Lookup lookup) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < kPerThread; ++n) lookup(ids[pick(rng)]);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const auto end = Clock::now();
    return kThreads * kPerThread / seconds(start, end);
}

}  // namespace

int main() {
    vt::testing::TempHome home("vt-bench-items");
    vt::testing::TestService service;
    vt::SessionStore::save(vt::testing::signedInSession(service, vt::base64URL(vt::crypto::randomBytes(32))));
    vt::testing::ManagerInstallation none(nullptr);
    vt::LogCapture quiet;  // start-up line

    vt::FileProviderExtension extension(vt::fp::Domain{"main", "Vantrel"});
    auto& mirror = extension.provider().mirror();
    // The first engine of a session adopts the mirror for its account (emptying it): build it
    // before the mirror is filled, as after the first request of a session.
    extension.provider().engine();
    mirror.db.transaction([&] {
        vt::LocalNode root;
        root.id = "root";
        root.isFolder = true;
        root.name = "Vantrel";
        root.seq = 1;
        mirror.upsert(root);
        for (int i = 0; i < kNodes; ++i) mirror.upsert(makeNode(i));
    });
    std::vector<std::string> ids;
    for (int i = 0; i < kNodes; ++i) ids.push_back(makeNode(i).id);
    for (int i = 1; i < kNodes; i += 97) mirror.setPinned(ids[static_cast<std::size_t>(i)], true);

    std::atomic<long> failures{0};
    const double items = measure(ids, [&](const std::string& id) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        extension.item(vt::fp::ItemIdentifier(id), vt::fp::Request{},
                       [&](vt::fp::ItemPtr item, std::optional<vt::fp::Error> error) {
                           if (error || !item) ++failures;
                           std::lock_guard<std::mutex> lock(m);
                           done = true;
                           cv.notify_one();
                       });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    });
    std::atomic<long> misses{0};
    const double bare = measure(ids, [&](const std::string& id) {
        if (!mirror.node(id)) ++misses;
    });

    std::printf("nodes: %d, threads: %d, lookups: %d\n", kNodes, kThreads, kThreads * kPerThread);
    std::printf("mirror lookups/s: %.0f\n", bare);
    std::printf("item lookups/s: %.0f\n", items);
    std::printf("item lookup vs mirror lookup: %.3f\n", items / bare);
    if (failures.load() != 0 || misses.load() != 0) {
        std::printf("failures: %ld, misses: %ld\n", failures.load(), misses.load());
        return 1;
    }
    return 0;
}

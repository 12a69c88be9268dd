// A fresh engine syncs a drive of 500,000 nodes (folders and files, several levels deep) from
// the loopback test service into an empty mirror. For reference, the same nodes are applied
// straight to another empty mirror in pages of the same size, in the same run.
//
// Prints "sync nodes/s (<shape> ids, 500,000 nodes): N" and "sync vs apply-only (<shape> ids): R"
// (R = sync throughput over apply-only throughput) for random node ids (what a real service hands
// out) and for time-ordered ones.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/StoredSession.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kTotal = 500'000;

double seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Root, 20 top folders of 10 folders of 5 folders each, and files spread over all of them.
void fillDrive(vt::testing::TestService& service, const vt::KeyRing& keys, bool orderedIds) {
    std::vector<std::string> folders;
    std::uint64_t counter = 0;
    // Time-ordered ids (as many services mint them), or the test service's random ones.
    auto nextId = [&]() -> std::optional<std::string> {
        if (!orderedIds) return std::nullopt;
        char text[24];
        std::snprintf(text, sizeof text, "n-%016llx", static_cast<unsigned long long>(0x1800000000000000ULL + ++counter));
        return std::string(text);
    };
    auto folder = [&](const std::string& parent, const std::string& name) {
        const auto node = service.addFolder(parent, keys.encryptName(name), keys.tag(parent, name), nextId());
        folders.push_back(node.id);
        return node.id;
    };
    for (int a = 0; a < 20; ++a) {
        const auto top = folder("root", "Area " + std::to_string(a));
        for (int b = 0; b < 10; ++b) {
            const auto mid = folder(top, "Project " + std::to_string(b));
            for (int c = 0; c < 5; ++c) folder(mid, "Part " + std::to_string(c));
        }
    }
    const int files = kTotal - 1 - static_cast<int>(folders.size());
    const std::string wrapped(76, 'k');
    for (int i = 0; i < files; ++i) {
        // Each folder's files arrive together, as when a folder is uploaded.
        const auto& parent = folders[static_cast<std::size_t>(i) * folders.size() / static_cast<std::size_t>(files)];
        const std::string name = "IMG_" + std::to_string(100000 + i) + ".jpg";
        const std::int64_t size = 1'000'000 + (i % 5000) * 997;
        service.addFile(parent, keys.encryptName(name), keys.tag(parent, name), std::string(16, 'x'), size, wrapped,
                        nextId());
    }
}

struct Figures {
    double syncRate = 0;
    double applyRate = 0;
    bool complete = false;
};

// One drive in a fresh service; apply-only into one empty mirror, then a sync into another.
Figures measure(const std::filesystem::path& folder, bool orderedIds) {
    vt::testing::TestService service;
    const auto masterKey = vt::base64URL(vt::crypto::randomBytes(32));
    const auto keys = *vt::KeyRing::fromMasterKeyText(masterKey);
    fillDrive(service, keys, orderedIds);
    const auto nodes = service.nodes();

    const vt::StoredSession session = vt::testing::signedInSession(service, masterKey, 0, "Bench");

    Figures figures;
    // Apply-only: the same nodes, the same page size, straight into an empty mirror.
    {
        vt::DriveMirror mirror(folder / "apply.sqlite");
        const auto start = Steady::now();
        const auto page = static_cast<std::size_t>(vt::Engine::Options{}.syncPageSize);
        for (std::size_t i = 0; i < nodes.size(); i += page) {
            const auto end = std::min(nodes.size(), i + page);
            mirror.apply(std::vector<vt::RemoteNode>(nodes.begin() + static_cast<std::ptrdiff_t>(i),
                                                     nodes.begin() + static_cast<std::ptrdiff_t>(end)),
                         keys);
        }
        figures.applyRate = static_cast<double>(nodes.size()) / seconds(start, Steady::now());
    }
    // A fresh engine on an empty mirror.
    {
        auto mirror = std::make_shared<vt::DriveMirror>(folder / "drive.sqlite");
        vt::Engine engine(session, mirror);
        const auto start = Steady::now();
        const auto applied = engine.sync();
        figures.syncRate = static_cast<double>(nodes.size()) / seconds(start, Steady::now());
        figures.complete = applied == static_cast<std::int64_t>(nodes.size()) && mirror->liveCount() == kTotal - 1;
        if (!figures.complete) {
            std::fprintf(stderr, "sync applied %lld of %zu nodes\n", static_cast<long long>(applied), nodes.size());
        }
    }
    return figures;
}

void report(const char* shape, const Figures& f) {
    std::printf("apply-only nodes/s (%s ids, 500,000 nodes): %.0f\n", shape, f.applyRate);
    std::printf("sync nodes/s (%s ids, 500,000 nodes): %.0f\n", shape, f.syncRate);
    std::printf("sync vs apply-only (%s ids, 500,000 nodes): %.2f\n", shape, f.syncRate / f.applyRate);
    std::fflush(stdout);
}

// Other work on the machine moves every figure: say how busy it was.
void printLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average: %.2f, %.2f, %.2f\n", load[0], load[1], load[2]);
}

std::filesystem::path makeFolder(const std::filesystem::path& home, const char* name) {
    const auto folder = home / name;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-sync-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path home = pattern;
    ::setenv("VT_HOME", home.c_str(), 1);

    printLoad();
    const Figures random = measure(makeFolder(home, "random"), false);
    report("random", random);
    const Figures ordered = measure(makeFolder(home, "ordered"), true);
    report("ordered", ordered);
    printLoad();

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return ordered.complete && random.complete ? 0 : 1;
}

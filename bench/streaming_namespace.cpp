// Name lookups and attribute reads of the streaming drive on one folder of 10,000 nodes from 8
// threads at once, as a volume host serving a busy directory would ask them, and the time to
// list that folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/store/DriveMirror.h"
#include "framework/streaming/StreamingDrive.h"
#include "testing/LocalDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildren = 10'000;
constexpr auto kRunTime = std::chrono::seconds(2);

// Used both to fill the mirror and to ask for names, so the two always agree. The index is padded
// to five digits: 42 gives "Photo 00042.jpg".
std::string childName(int i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Photo %05d.jpg", i);
    return buffer;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
    // VT_BENCH_THREADS changes the number of asking threads (8 by default), for comparison.
    const int kThreads = std::getenv("VT_BENCH_THREADS") ? std::max(1, std::atoi(std::getenv("VT_BENCH_THREADS"))) : 8;
    // Declared before the mirror and the drive, so it is destroyed after both of them.
    vt::testing::TempFolder folder("vt-bench-streaming");
    auto mirror = std::make_shared<vt::DriveMirror>(folder.path() / "drive.sqlite");
    mirror->db.transaction([&] {
        std::int64_t seq = 0;
        vt::LocalNode big;
        big.id = "big";
        big.parentId = "root";
        big.isFolder = true;
        big.name = "Big";
        big.seq = ++seq;
        mirror->upsert(big);
        for (int i = 0; i < kChildren; ++i) {
            vt::LocalNode n;
            n.id = "node-" + std::to_string(i);
            n.parentId = "big";
            n.name = childName(i);
            // The size carries the child's index, which lets the reading threads check that a
            // lookup led to the right node: child 42 has size 1042.
            n.size = 1000 + i;
            n.contentId = "c" + std::to_string(i);
            n.mtime = 1'700'000'000'000 + i;
            n.ctime = 1'700'000'000'000;
            n.seq = ++seq;
            mirror->upsert(n);
        }
    });
    auto drive = vt::StreamingDrive::create(folder.path(), mirror, 1'000'000'000);
    const auto dir = drive->lookup("Big", vt::StreamingDrive::rootID).id;

    // Listing: the first one, before any child has an item, then the median of further runs.
    auto listOnce = [&] {
        const auto start = Clock::now();
        const auto entries = drive->entries(dir);
        const auto took = Clock::now() - start;
        // A wrong count is only printed; it does not add to the failures or change the exit
        // status.
        if (entries.size() != kChildren) std::fprintf(stderr, "listed %zu entries\n", entries.size());
        return ms(took);
    };
    const double firstListing = listOnce();

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> total{0};
    std::atomic<std::int64_t> failures{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::int64_t done = 0;
            // Threads start 1237 names apart, so they ask for different children at the same
            // moment. As 7 shares no factor with 10,000, a thread passes through all the children
            // before repeating one; after 9996 comes 3. The relaxed load is enough because the
            // flag only ends the loop and guards no other data.
            for (int i = t * 1237; !stop.load(std::memory_order_relaxed); i = (i + 7) % kChildren) {
                try {
                    const auto found = drive->lookup(childName(i), dir);
                    const auto attrs = drive->attributes(found.id);
                    if (attrs.size != 1000 + i) failures.fetch_add(1);
                } catch (const std::exception&) {
                    // An exception leaving the thread's function would end the process, so it is
                    // counted here, and the operation still counts as done.
                    failures.fetch_add(1);
                }
                ++done;
            }
            // Added once at the end, so the threads don't contend for a shared counter while being
            // timed.
            total.fetch_add(done);
        });
    }
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    // The totals are complete only after the joins. The time is taken after them too, so it covers
    // the operations still running when the flag was set.
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> runs;
    // Nine runs, so that after sorting, index 4 is the exact median.
    for (int i = 0; i < 9; ++i) runs.push_back(listOnce());
    std::sort(runs.begin(), runs.end());

    std::printf("threads: %d, folder of %d nodes, one op = one lookup and one attribute read\n", kThreads, kChildren);
    std::printf("lookup+getattr ops/s: %.0f\n", static_cast<double>(total.load()) / secs);
    std::printf("failures: %lld\n", static_cast<long long>(failures.load()));
    std::printf("first listing (no items yet): %.1f ms\n", firstListing);
    std::printf("entries of 10,000: %.1f ms\n", runs[runs.size() / 2]);
    return failures.load() == 0 ? 0 : 1;
}

// The mounted drive on the loopback test service, through real tools and system calls:
//   ls:     `ls -l` of a folder of 10,000 remote files right after mounting, then again;
//   read:   sequential read of a remote file (1 GiB) through the mount beside the same read
//           through the drive's operations in this process, cold then warm, "mount read vs drive
//           read: R", with the host's memory before the cold read, during it (peak anonymous and
//           resident size) and three seconds after it; then the same file read again through the mount from the drive's disk
//           cache with the page cache dropped, against the cold read;
//   random: 4 KiB reads at random offsets of that file with the page cache dropped, served from
//           the disk cache (p50, p99), then with the disk cache emptied as well (p99);
//   write:  sequential write of a file as large through the mount beside the same writes through
//           the drive's operations, both until uploaded, "mount write vs drive write: R";
//   create: 10,000 files made as a shell loop makes them (open with O_CREAT, a few bytes, close)
//           in one folder: until the loop returns, the host's CPU per file, the cost of the last
//           thousand over the first, until all uploaded, the service's requests per file by
//           route, and the host's peak memory so far;
//   small:  1,000 files of 4 KiB, until all uploaded, in files per second;
//   tar:    /bin/tar extracting 5,000 small files in nested folders onto the mount, until it
//           returns and until all uploaded, with the requests per file;
//   rm:     `rm -r` of the folder of 10,000 remote files.
// R is the mount's throughput over the drive's. The host runs with its own defaults (a tree
// up to 5 s old is listed without a sync). Needs root and /dev/fuse; the page cache is dropped
// through /proc/sys/vm/drop_caches. The load average is printed at the start and at the end.
//
//   bench_mount [--size MiB] [--reads N] [--only NAME[,NAME...]] [--host PROGRAM]
//
// NAME is one of ls, read, random, write, create, small, tar, rm; without --only all run.
// PROGRAM is the vt-mount to measure (by default the one built beside this benchmark), so that
// two builds of the host can be compared run by run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStatus.h"
#include "bench/RandomFile.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/streaming/StreamingDrive.h"
#include "framework/streaming/StreamingPaths.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/MountProcess.h"
#include "testing/TestService.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t chunk = 1 << 20;
constexpr int manyFiles = 10'000;
constexpr int createdFiles = 10'000;
constexpr int smallFiles = 1'000;
constexpr std::size_t smallFileSize = 4096;
// The tar tree: 50 folders of 10 folders of 10 files.
constexpr int tarTop = 50, tarMiddle = 10, tarLeaves = 10;
constexpr auto uploadLimit = std::chrono::minutes(20);

const std::vector<std::string> partNames = {"ls", "read", "random", "write", "create", "small", "tar", "rm"};

double since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

void signIn(const vt::testing::TestService& service, const std::filesystem::path& home, const std::string& key,
            const std::string& device) {
    ::setenv("VT_HOME", home.c_str(), 1);
    vt::SessionStore::save(vt::testing::signedInSession(service, key, 1'700'000'000'000, device));
    vt::SettingsStore::update([](vt::DriveSettings& s) { s.uploadSpeed = vt::DriveSettings::UploadSpeed::fast; });
}

std::string loadLine() {
    std::istringstream in(vt::bench::loadAverage());
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load average: " + one + ", " + five + ", " + fifteen;
}

// Drops the kernel's page cache (clean pages, dentries and inodes), so that what follows reads
// from the drive, and the drive's cache from the disk.
bool dropPageCache() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "3\n";
    out.flush();
    return static_cast<bool>(out);
}

// Reads a file through the mount from start to end; MiB/s.
double readThroughMount(const std::filesystem::path& file, std::int64_t bytes) {
    std::vector<char> buffer(chunk);
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error(std::string("open on the mount: ") + std::strerror(errno));
    const auto start = Steady::now();
    std::int64_t total = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += got;
    const double seconds = since(start);
    ::close(fd);
    if (got < 0 || total != bytes) throw std::runtime_error("short read on the mount");
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

double readThroughDrive(vt::StreamingDrive& drive, const std::string& name, std::int64_t bytes) {
    const auto found = drive.lookup(name, vt::StreamingDrive::rootID);
    drive.open(found.id, true, false);
    const auto start = Steady::now();
    std::int64_t total = 0;
    for (;;) {
        const auto data = drive.read(found.id, total, chunk);
        if (data.empty()) break;
        total += static_cast<std::int64_t>(data.size());
    }
    const double seconds = since(start);
    drive.close(found.id, false, false);
    if (total != bytes) throw std::runtime_error("short read through the drive");
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

void printRatio(const char* label, double mount, double drive) {
    std::printf("%s: %.2f (%.0f MiB/s vs %.0f MiB/s)\n", label, mount / drive, mount, drive);
}

struct Latencies {
    double p50 = 0, p99 = 0;  // seconds
    std::size_t piecesTouched = 0;
};

// `count` reads of 4 KiB at random 4 KiB-aligned offsets of the file, one at a time, with the
// kernel's read-ahead off so that each asks the drive for its 4 KiB only.
Latencies randomReads(const std::filesystem::path& file, std::int64_t bytes, int count, std::uint64_t seed) {
    constexpr std::int64_t block = 4096;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error(std::string("open on the mount: ") + std::strerror(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> blocks(0, bytes / block - 1);
    std::vector<char> buffer(block);
    std::vector<double> times;
    std::set<std::int64_t> pieces;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::int64_t offset = blocks(random) * block;
        pieces.insert(offset / static_cast<std::int64_t>(chunk));
        const auto start = Steady::now();
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        times.push_back(since(start));
        if (got != block) {
            ::close(fd);
            throw std::runtime_error("short random read on the mount");
        }
    }
    ::close(fd);
    std::sort(times.begin(), times.end());
    auto at = [&](double fraction) {
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(times.size())));
        return times[std::min(times.size() - 1, rank == 0 ? 0 : rank - 1)];
    };
    return {at(0.50), at(0.99), pieces.size()};
}

// The live node the service holds under this name in the folder, if any.
std::optional<vt::RemoteNode> nodeNamed(const vt::testing::TestService& service, const vt::Engine& engine,
                                        const std::string& parentId, const std::string& name) {
    const auto tag = engine.keys().tag(parentId, name);
    for (auto& node : service.nodes()) {
        if (node.parentId == parentId && node.nameTag == tag && !node.deletedAt && !node.purged) return node;
    }
    return std::nullopt;
}

// Live files that the service holds in the folder.
std::size_t filesIn(const vt::testing::TestService& service, const std::string& folderId) {
    std::size_t count = 0;
    for (const auto& node : service.nodes()) {
        if (node.parentId == folderId && !node.isFolder() && !node.deletedAt && !node.purged) ++count;
    }
    return count;
}

// Waits until the service holds `count` files in the folder named `name` at the root; false
// after the limit.
bool waitForFiles(const vt::testing::TestService& service, const vt::Engine& engine, const std::string& name,
                  std::size_t count) {
    const auto deadline = Steady::now() + uploadLimit;
    while (Steady::now() < deadline) {
        const auto folder = nodeNamed(service, engine, "root", name);
        if (folder && filesIn(service, folder->id) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Waits until the service holds `count` files anywhere below the folder named `name` at the
// root; false after the limit.
bool waitForTree(const vt::testing::TestService& service, const vt::Engine& engine, const std::string& name,
                 std::size_t count) {
    const auto deadline = Steady::now() + uploadLimit;
    while (Steady::now() < deadline) {
        if (const auto top = nodeNamed(service, engine, "root", name)) {
            const auto nodes = service.nodes();
            std::map<std::string, const vt::RemoteNode*> byId;
            for (const auto& node : nodes) byId[node.id] = &node;
            auto below = [&](const vt::RemoteNode& node) {
                for (auto parent = node.parentId; parent;) {
                    if (*parent == top->id) return true;
                    const auto it = byId.find(*parent);
                    if (it == byId.end()) return false;
                    parent = it->second->parentId;
                }
                return false;
            };
            std::size_t files = 0;
            for (const auto& node : nodes) {
                if (!node.isFolder() && !node.deletedAt && !node.purged && below(node)) ++files;
            }
            if (files >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// A request's route: the path with every id in it replaced by ":id".
std::string routeOf(const vt::testing::JournalEntry& entry) {
    static const std::set<std::string> words = {"v1",    "storage", "uploads",  "nodes", "content",   "parts",
                                                "part-urls", "complete", "url", "changes", "me", "restore", "trash"};
    std::string route = entry.method + " ";
    const auto& segments = entry.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) route += (i ? "/" : "") + (words.count(segments[i]) ? segments[i] : ":id");
    return route;
}

// The requests the service received since its journal was last cleared, per `per` items, by route.
std::string requestsPer(const vt::testing::TestService& service, int per) {
    std::map<std::string, int> byRoute;
    const auto journal = service.journal();
    for (const auto& entry : journal) ++byRoute[routeOf(entry)];
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [route, n] : byRoute) sorted.emplace_back(n, route);
    std::sort(sorted.rbegin(), sorted.rend());
    char text[128];
    std::snprintf(text, sizeof text, "%.2f (", static_cast<double>(journal.size()) / per);
    std::string out = text;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::snprintf(text, sizeof text, "%s%s %.2f", i ? ", " : "", sorted[i].second.c_str(),
                      static_cast<double>(sorted[i].first) / per);
        out += text;
    }
    return out + ")";
}

// Seconds spent in each call of making files.
struct CallTimes {
    double open = 0, write = 0, close = 0;
    double first = 0, last = 0;  // the first and the last thousand files
};

// Makes `count` files of `size` bytes in the folder, each opened with O_CREAT, written and closed
// before the next, as a shell loop does.
CallTimes makeFiles(const std::filesystem::path& folder, int count, std::size_t size) {
    const std::string bytes(size, 'x');
    CallTimes times;
    auto thousand = Steady::now();
    for (int i = 0; i < count; ++i) {
        if (i % 1000 == 0) thousand = Steady::now();
        const auto file = folder / ("file " + std::to_string(i) + ".txt");
        auto start = Steady::now();
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        times.open += since(start);
        if (fd < 0) throw std::runtime_error("create " + file.filename().string() + ": " + std::strerror(errno));
        start = Steady::now();
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        times.write += since(start);
        start = Steady::now();
        const int closed = ::close(fd);
        times.close += since(start);
        if (wrote != static_cast<ssize_t>(bytes.size()) || closed != 0)
            throw std::runtime_error("write " + file.filename().string() + ": " + std::strerror(errno));
        if (i == 999) times.first = since(thousand);
        if (i == count - 1 && count % 1000 == 0) times.last = since(thousand);
    }
    return times;
}

// A tree of small files for tar to extract: `tarTop` folders of `tarMiddle` folders of
// `tarLeaves` files of a few hundred bytes to a few KiB, made on the local disk.
std::filesystem::path makeArchive(const std::filesystem::path& scratch) {
    const auto tree = scratch / "tree" / "extracted";
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> sizes(100, 8000);
    for (int a = 0; a < tarTop; ++a) {
        for (int b = 0; b < tarMiddle; ++b) {
            const auto folder = tree / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b));
            std::filesystem::create_directories(folder);
            for (int c = 0; c < tarLeaves; ++c) {
                std::ofstream(folder / ("file" + std::to_string(c) + ".txt"), std::ios::binary) << std::string(sizes(random), 't');
            }
        }
    }
    const auto archive = scratch / "tree.tar";
    const auto made = vt::testing::sh("tar -cf " + vt::testing::q(archive) + " -C " + vt::testing::q(scratch / "tree") + " extracted");
    if (made.status != 0) throw std::runtime_error("tar -c: " + made.output);
    std::filesystem::remove_all(scratch / "tree");
    return archive;
}

struct Options {
    std::int64_t sizeMiB = 1024;
    int reads = 2000;
    std::set<std::string> parts;
    std::string host = VT_MOUNT_PROGRAM;
    bool runs(const std::string& part) const { return parts.empty() || parts.count(part) != 0; }
};

int usage() {
    std::cerr << "usage: bench_mount [--size MiB] [--reads N] [--only NAME[,NAME...]] [--host PROGRAM]\n"
                 "  NAME: ls, read, random, write, create, small, tar, rm\n";
    return 2;
}

// The benchmark's world: the service, the other device's engine, the mounted device's host and
// the in-process drive of a third device.
class Bench {
public:
    explicit Bench(Options options)
        : options_(std::move(options)),
          service_(serviceOptions()),
          scratch_("vt-bench-mount"),
          other_(scratch_.path() / "other"),
          mounted_(scratch_.path() / "mounted"),
          local_(scratch_.path() / "local"),
          mnt_(scratch_.path() / "mnt"),
          bytes_(options_.sizeMiB << 20) {}

    int run() {
        const std::string key = vt::base64URL(vt::crypto::randomBytes(32));
        for (const auto& dir : {other_, mounted_, local_, mnt_}) std::filesystem::create_directories(dir);

        // Another device puts the remote file and the big folder on the service.
        signIn(service_, other_, key, "Other Mac");
        engine_ = vt::Engine::current();
        engine_->sync();
        if (options_.runs("read") || options_.runs("random")) {
            const auto source = scratch_.path() / "source.bin";
            vt::bench::writeRandomFile(source, bytes_, 42);
            engine_->upload(source, "root", "remote.bin");
            std::filesystem::remove(source);
        }
        if (options_.runs("ls") || options_.runs("rm")) {
            const auto many = engine_->createFolder("root", "many", std::nullopt, 1'700'000'000'000);
            for (int i = 0; i < manyFiles; ++i) {
                const std::string name = "file " + std::to_string(i) + ".txt";
                service_.addFile(many.id, engine_->keys().encryptName(name), engine_->keys().tag(many.id, name), "", 0,
                                 std::string(76, 'k'));
            }
        }
        signIn(service_, mounted_, key, "Mounted Mac");
        signIn(service_, local_, key, "Local Mac");
        if (!mount()) return 1;

        if (options_.runs("ls")) ls();
        if (options_.runs("read")) read();
        if (options_.runs("random")) random();
        if (options_.runs("write")) write();
        // What follows counts the requests of the mounted host alone.
        if (drive_) {
            drive_->shutdown(30);
            drive_.reset();
        }
        if (options_.runs("create")) create();
        if (options_.runs("small")) small();
        if (options_.runs("tar")) tar();
        if (options_.runs("rm")) rm();
        host_->stop(SIGTERM);
        return 0;
    }

private:
    static vt::testing::TestService::Options serviceOptions() {
        vt::testing::TestService::Options options;
        // The journal counts requests; it need not keep what they carried.
        options.journalBodyLimit = 256;
        return options;
    }

    // Starts the host on the mounted device's data folder, with its own defaults rather than the
    // tests' (which sync at every listing); stopping it lets the outbox drain first.
    bool mount() {
        host_ = std::make_unique<vt::testing::MountProcess>();
        if (!host_->start(options_.host, mounted_, mnt_, {"--fresh", "5", "--drain", "600"})) {
            std::cerr << "vt-mount did not mount: " << host_->output() << "\n";
            return false;
        }
        return true;
    }

    // Unmounts, empties the host's disk cache of pieces and mounts again.
    bool remountCold() {
        host_->stop(SIGTERM);
        std::error_code ignored;
        std::filesystem::remove_all(vt::StreamingPaths::cache(mounted_), ignored);
        return mount();
    }

    vt::StreamingDrive& localDrive() {
        if (!drive_) {
            drive_ = vt::StreamingDrive::create(local_);
            drive_->activate();
        }
        return *drive_;
    }

    double hostCPU() const { return vt::bench::cpuSeconds(host_->pid()); }

    // `ls -l` of 10,000 files, as the first thing after mounting and once more; the drive's own
    // share of the work beside it.
    void ls() {
        const std::string command = "ls -l " + vt::testing::q(mnt_ / "many") + " | wc -l";
        auto start = Steady::now();
        const auto cold = vt::testing::sh(command);
        const double coldSeconds = since(start);
        start = Steady::now();
        const auto warm = vt::testing::sh(command);
        const double warmSeconds = since(start);
        auto lines = [](const vt::testing::Shell& shell) { return shell.output.substr(0, shell.output.find('\n')); };
        std::printf("ls -l of 10,000 files: %.2f s (%s lines)\n", coldSeconds, lines(cold).c_str());
        std::printf("ls -l of 10,000 files (warm): %.2f s (%s lines)\n", warmSeconds, lines(warm).c_str());
        try {
            auto& drive = localDrive();
            start = Steady::now();
            const auto folder = drive.lookup("many", vt::StreamingDrive::rootID);
            const auto entries = drive.entries(folder.id);
            const double listingSeconds = since(start);
            for (const auto& entry : entries) drive.attributes(drive.lookup(entry.name, folder.id).id);
            std::printf("drive listing of 10,000 files: %.2f s; with a lookup and attributes of each: %.2f s\n",
                        listingSeconds, since(start));
        } catch (const std::exception& error) {
            std::printf("drive listing of 10,000 files: not measured (%s)\n", error.what());
        }
    }

    // The host's anonymous memory before `work`, at its peak while it runs (sampled every 10 ms),
    // its peak resident size then, and its anonymous memory three seconds after; MiB.
    template <typename Work>
    void hostMemoryDuring(const char* label, Work&& work) {
        const std::string pid = std::to_string(host_->pid());
        vt::bench::resetPeak(pid);
        std::atomic<bool> done{false};
        const std::int64_t before = vt::bench::statusKiB("RssAnon", pid);
        std::int64_t peakAnon = before;
        std::thread sampler([&] {
            while (!done.load()) {
                peakAnon = std::max(peakAnon, vt::bench::statusKiB("RssAnon", pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        try {
            work();
        } catch (...) {
            done = true;
            sampler.join();
            throw;
        }
        done = true;
        sampler.join();
        peakAnon = std::max(peakAnon, vt::bench::statusKiB("RssAnon", pid));
        const auto hwm = vt::bench::statusKiB("VmHWM", pid);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto after = vt::bench::statusKiB("RssAnon", pid);
        std::printf("host memory, %s: peak anonymous %.0f MiB (peak resident %.0f MiB; anonymous %.0f MiB before, %.0f MiB "
                    "3 s after)\n",
                    label, static_cast<double>(peakAnon) / 1024.0, static_cast<double>(hwm) / 1024.0,
                    static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0);
    }

    void read() {
        try {
            double mountCold = 0;
            hostMemoryDuring("cold sequential read", [&] { mountCold = readThroughMount(mnt_ / "remote.bin", bytes_); });
            const double driveCold = readThroughDrive(localDrive(), "remote.bin", bytes_);
            const double mountWarm = readThroughMount(mnt_ / "remote.bin", bytes_);
            const double driveWarm = readThroughDrive(localDrive(), "remote.bin", bytes_);
            printRatio("mount read vs drive read (cold)", mountCold, driveCold);
            printRatio("mount read vs drive read (warm)", mountWarm, driveWarm);
            readFromCache_ = true;
            if (!dropPageCache()) {
                std::printf("sequential read from the disk cache vs cold read: not measured (can't drop the page cache)\n");
                return;
            }
            const double fromCache = readThroughMount(mnt_ / "remote.bin", bytes_);
            printRatio("sequential read from the disk cache vs cold read", fromCache, mountCold);
        } catch (const std::exception& error) {
            std::printf("mount read vs drive read: not measured (%s)\n", error.what());
        }
    }

    void random() {
        try {
            // The disk cache holds the whole file once it was read through.
            if (!readFromCache_) readThroughMount(mnt_ / "remote.bin", bytes_);
            if (!dropPageCache()) throw std::runtime_error("can't drop the page cache");
            const auto cached = randomReads(mnt_ / "remote.bin", bytes_, options_.reads, 1);
            std::printf("random 4 KiB read from the disk cache: p50 %.0f us (%d reads)\n", cached.p50 * 1e6, options_.reads);
            std::printf("random 4 KiB read from the disk cache: p99 %.0f us\n", cached.p99 * 1e6);
            if (!remountCold()) throw std::runtime_error("could not mount again");
            if (!dropPageCache()) throw std::runtime_error("can't drop the page cache");
            const auto cold = randomReads(mnt_ / "remote.bin", bytes_, options_.reads, 2);
            std::printf("random 4 KiB read, cold: p99 %.1f ms (p50 %.1f ms; %d reads over %zu of %lld pieces)\n",
                        cold.p99 * 1e3, cold.p50 * 1e3, options_.reads, cold.piecesTouched,
                        static_cast<long long>(options_.sizeMiB));
        } catch (const std::exception& error) {
            std::printf("random 4 KiB read: not measured (%s)\n", error.what());
        }
    }

    // Writes, each until the file is on the service.
    void write() {
        try {
            std::vector<char> buffer(chunk, 'w');
            auto start = Steady::now();
            const int fd = ::open((mnt_ / "written.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
            if (fd < 0) throw std::runtime_error(std::string("create on the mount: ") + std::strerror(errno));
            for (std::int64_t i = 0; i < options_.sizeMiB; ++i) {
                if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
                    ::close(fd);
                    throw std::runtime_error(std::string("write on the mount: ") + std::strerror(errno));
                }
            }
            ::close(fd);
            const auto deadline = Steady::now() + uploadLimit;
            for (;;) {
                const auto node = nodeNamed(service_, *engine_, "root", "written.bin");
                if (node && node->size == bytes_) break;
                if (Steady::now() > deadline) throw std::runtime_error("the mount's upload did not end");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const double mountWrite = static_cast<double>(options_.sizeMiB) / since(start);

            auto& drive = localDrive();
            start = Steady::now();
            const auto made = drive.createFile("written-here.bin", vt::StreamingDrive::rootID);
            drive.open(made.id, false, true);
            const vt::Bytes data(chunk, 'w');
            for (std::int64_t i = 0; i < options_.sizeMiB; ++i) drive.write(made.id, i * static_cast<std::int64_t>(chunk), data);
            drive.close(made.id, false, false);
            drive.waitForUploads(600);
            const double driveWrite = static_cast<double>(options_.sizeMiB) / since(start);
            printRatio("mount write vs drive write", mountWrite, driveWrite);
        } catch (const std::exception& error) {
            std::printf("mount write vs drive write: not measured (%s)\n", error.what());
        }
    }

    void create() {
        try {
            const auto folder = mnt_ / "created";
            std::filesystem::create_directory(folder);
            service_.clearJournal();
            const double cpuBefore = hostCPU();
            const auto start = Steady::now();
            const auto calls = makeFiles(folder, createdFiles, 12);
            const double loop = since(start);
            const double cpuLoop = hostCPU() - cpuBefore;
            std::printf("create 10,000 files: %.2f s (open %.2f ms, write %.2f ms, close %.2f ms a file; first 1,000 files %.2f s, "
                        "last 1,000 %.2f s)\n",
                        loop, calls.open * 1e3 / createdFiles, calls.write * 1e3 / createdFiles, calls.close * 1e3 / createdFiles,
                        calls.first, calls.last);
            std::printf("host CPU per created file: %.3f ms\n", cpuLoop * 1e3 / createdFiles);
            // The folder holds 9,000 files when the last thousand are made, none at the first.
            std::printf("create cost at 10,000 vs 1,000 files: %.2f (last 1,000 files %.2f s, first 1,000 %.2f s)\n",
                        calls.first > 0 ? calls.last / calls.first : 0.0, calls.last, calls.first);
            if (!waitForFiles(service_, *engine_, "created", createdFiles)) throw std::runtime_error("the uploads did not end");
            const double uploaded = since(start);
            const double cpuAll = hostCPU() - cpuBefore;
            std::printf("create 10,000 files until uploaded: %.2f s (host CPU %.3f ms a file)\n", uploaded,
                        cpuAll * 1e3 / createdFiles);
            std::printf("HTTP requests per created file: %s\n", requestsPer(service_, createdFiles).c_str());
            const auto peak = vt::bench::statusKiB("VmHWM", std::to_string(host_->pid()));
            std::printf("host peak memory, 10,000 files: %.0f MiB\n", static_cast<double>(peak) / 1024.0);
        } catch (const std::exception& error) {
            std::printf("create 10,000 files: not measured (%s)\n", error.what());
        }
    }

    void small() {
        try {
            const auto folder = mnt_ / "small";
            std::filesystem::create_directory(folder);
            const auto start = Steady::now();
            makeFiles(folder, smallFiles, smallFileSize);
            if (!waitForFiles(service_, *engine_, "small", smallFiles)) throw std::runtime_error("the uploads did not end");
            std::printf("small files uploaded per second (1,000 files of 4 KiB written on the mount): %.1f\n",
                        smallFiles / since(start));
        } catch (const std::exception& error) {
            std::printf("small files uploaded per second: not measured (%s)\n", error.what());
        }
    }

    void tar() {
        try {
            const auto archive = makeArchive(scratch_.path());
            service_.clearJournal();
            const double cpuBefore = hostCPU();
            const auto start = Steady::now();
            const auto extracted = vt::testing::sh("/bin/tar --no-same-owner --no-same-permissions -xf " + vt::testing::q(archive) +
                                                   " -C " + vt::testing::q(mnt_));
            const double seconds = since(start);
            const double cpu = hostCPU() - cpuBefore;
            if (extracted.status != 0) throw std::runtime_error("tar -x: " + extracted.output.substr(0, 500));
            constexpr int files = tarTop * tarMiddle * tarLeaves;
            std::printf("tar x of 5,000 files: %.2f s (host CPU %.3f ms a file)\n", seconds, cpu * 1e3 / files);
            if (!waitForTree(service_, *engine_, "extracted", files)) throw std::runtime_error("the uploads did not end");
            std::printf("tar x of 5,000 files until uploaded: %.2f s (host CPU %.3f ms a file)\n", since(start),
                        (hostCPU() - cpuBefore) * 1e3 / files);
            std::printf("HTTP requests per extracted file: %s\n", requestsPer(service_, files).c_str());
        } catch (const std::exception& error) {
            std::printf("tar x of 5,000 files: not measured (%s)\n", error.what());
        }
    }

    void rm() {
        const auto start = Steady::now();
        const auto removed = vt::testing::sh("rm -r " + vt::testing::q(mnt_ / "many"));
        const double seconds = since(start);
        if (removed.status != 0) {
            std::printf("rm -r of 10,000 files: not measured (%s)\n", removed.output.substr(0, 500).c_str());
            return;
        }
        std::printf("rm -r of 10,000 files: %.2f s\n", seconds);
    }

    Options options_;
    vt::testing::TestService service_;
    vt::testing::TempFolder scratch_;
    std::filesystem::path other_, mounted_, local_, mnt_;
    std::int64_t bytes_;
    std::shared_ptr<vt::Engine> engine_;
    std::unique_ptr<vt::testing::MountProcess> host_;
    std::shared_ptr<vt::StreamingDrive> drive_;
    bool readFromCache_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            options.sizeMiB = std::atoll(argv[++i]);
        } else if (arg == "--reads" && i + 1 < argc) {
            options.reads = std::atoi(argv[++i]);
        } else if (arg == "--host" && i + 1 < argc) {
            options.host = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) {
                if (std::find(partNames.begin(), partNames.end(), name) == partNames.end()) return usage();
                options.parts.insert(name);
            }
        } else {
            return usage();
        }
    }
    if (options.sizeMiB < 1 || options.reads < 1) return usage();
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::cerr << "bench_mount needs root and /dev/fuse\n";
        return 1;
    }
    // Each figure shows as soon as it is measured, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", loadLine().c_str());
    int status = 0;
    try {
        Bench bench(options);
        status = bench.run();
    } catch (const std::exception& error) {
        std::cerr << "bench_mount: " << error.what() << "\n";
        status = 1;
    }
    std::printf("%s\n", loadLine().c_str());
    return status;
}

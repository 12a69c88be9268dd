// The mounted drive against the drive's own calls, on the loopback test service:
//   sequential read of a remote 1 GiB file through the mount (cold, then warm) beside the same
//   read through the drive's operations in this process, "mount read vs drive read: R";
//   sequential write of a 1 GiB file through the mount beside the same writes through the
//   drive's operations, both until uploaded, "mount write vs drive write: R";
//   `ls -l` of a folder of 10,000 files on the mount, in seconds.
// R is the mount's throughput over the drive's. Needs root and /dev/fuse.
//
//   bench_mount [--size MiB]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/crypto/Random.h"
#include "testing/LocalDevice.h"
#include "testing/MountProcess.h"
#include "testing/TestService.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t chunk = 1 << 20;

double since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

void signIn(const vt::testing::TestService& service, const std::filesystem::path& home, const std::string& key,
            const std::string& device) {
    ::setenv("VT_HOME", home.c_str(), 1);
    vt::SessionStore::save(vt::testing::signedInSession(service, key, 1'700'000'000'000, device));
    vt::SettingsStore::update([](vt::DriveSettings& s) { s.uploadSpeed = vt::DriveSettings::UploadSpeed::fast; });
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

}  // namespace

int main(int argc, char** argv) {
    std::int64_t sizeMiB = 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--size" && i + 1 < argc) sizeMiB = std::atoll(argv[++i]);
    }
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::cerr << "bench_mount needs root and /dev/fuse\n";
        return 1;
    }
    const std::int64_t bytes = sizeMiB << 20;
    try {
        vt::testing::TestService service;
        const std::string key = vt::base64URL(vt::crypto::randomBytes(32));
        vt::testing::TempFolder scratch("vt-bench-mount");
        const auto other = scratch.path() / "other", mounted = scratch.path() / "mounted", local = scratch.path() / "local",
                   mnt = scratch.path() / "mnt";
        for (const auto& dir : {other, mounted, local, mnt}) std::filesystem::create_directories(dir);

        // Another device puts the remote file and the big folder on the service.
        signIn(service, other, key, "Other Mac");
        auto engine = vt::Engine::current();
        engine->sync();
        const auto source = scratch.path() / "source.bin";
        {
            std::ofstream out(source, std::ios::binary);
            for (std::int64_t i = 0; i < sizeMiB; ++i) {
                const auto data = vt::crypto::randomBytes(chunk);
                out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            }
        }
        engine->upload(source, "root", "remote.bin");
        const auto many = engine->createFolder("root", "many", std::nullopt, 1'700'000'000'000);
        for (int i = 0; i < 10'000; ++i) {
            const std::string name = "file " + std::to_string(i) + ".txt";
            service.addFile(many.id, engine->keys().encryptName(name), engine->keys().tag(many.id, name), "", 0,
                            std::string(76, 'k'));
        }

        signIn(service, mounted, key, "Mounted Mac");
        signIn(service, local, key, "Local Mac");
        vt::testing::MountProcess host;
        if (!host.start(VT_MOUNT_PROGRAM, mounted, mnt)) {
            std::cerr << "vt-mount did not mount: " << host.output() << "\n";
            return 1;
        }
        auto drive = vt::StreamingDrive::create(local);
        drive->activate();

        // Reads: cold (nothing cached yet), then warm.
        try {
            const double mountCold = readThroughMount(mnt / "remote.bin", bytes);
            const double driveCold = readThroughDrive(*drive, "remote.bin", bytes);
            const double mountWarm = readThroughMount(mnt / "remote.bin", bytes);
            const double driveWarm = readThroughDrive(*drive, "remote.bin", bytes);
            printRatio("mount read vs drive read (cold)", mountCold, driveCold);
            printRatio("mount read vs drive read (warm)", mountWarm, driveWarm);
        } catch (const std::exception& error) {
            std::printf("mount read vs drive read: not measured (%s)\n", error.what());
        }

        // ls -l of 10,000 files: the listing, then a lookup and attributes of each. The plain
        // listing alone is shown beside it.
        auto start = Steady::now();
        vt::testing::sh("ls " + vt::testing::q(mnt / "many") + " > /dev/null");
        std::printf("ls of 10,000 files: %.2f s\n", since(start));
        start = Steady::now();
        const auto listing = vt::testing::sh("ls -l " + vt::testing::q(mnt / "many") + " | wc -l");
        std::printf("ls -l of 10,000 files: %.2f s (%s lines)\n", since(start),
                    listing.output.substr(0, listing.output.find('\n')).c_str());
        // The drive's own share of that work, in this process.
        start = Steady::now();
        const auto folder = drive->lookup("many", vt::StreamingDrive::rootID);
        const auto entries = drive->entries(folder.id);
        const double listingSeconds = since(start);
        for (const auto& entry : entries) drive->attributes(drive->lookup(entry.name, folder.id).id);
        std::printf("drive listing of 10,000 files: %.2f s; with a lookup and attributes of each: %.2f s\n", listingSeconds,
                    since(start));

        // Writes, each until the file is uploaded: the mount's through unmounting (the outbox
        // drains first), the drive's through waiting for its uploads.
        try {
            std::vector<char> buffer(chunk, 'w');
            start = Steady::now();
            const int fd = ::open((mnt / "written.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
            if (fd < 0) throw std::runtime_error(std::string("create on the mount: ") + std::strerror(errno));
            for (std::int64_t i = 0; i < sizeMiB; ++i) {
                if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
                    ::close(fd);
                    throw std::runtime_error(std::string("write on the mount: ") + std::strerror(errno));
                }
            }
            ::close(fd);
            host.stop(SIGTERM);
            const double mountWrite = static_cast<double>(sizeMiB) / since(start);

            start = Steady::now();
            const auto made = drive->createFile("written-here.bin", vt::StreamingDrive::rootID);
            drive->open(made.id, false, true);
            const vt::Bytes data(chunk, 'w');
            for (std::int64_t i = 0; i < sizeMiB; ++i) drive->write(made.id, i * static_cast<std::int64_t>(chunk), data);
            drive->close(made.id, false, false);
            drive->waitForUploads(600);
            const double driveWrite = static_cast<double>(sizeMiB) / since(start);
            printRatio("mount write vs drive write", mountWrite, driveWrite);
        } catch (const std::exception& error) {
            std::printf("mount write vs drive write: not measured (%s)\n", error.what());
        }
        host.stop(SIGTERM);
        drive->shutdown(30);
    } catch (const std::exception& error) {
        std::cerr << "bench_mount: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

// The end-to-end road of the drive client against the loopback test service: sign in, sync,
// make folders, upload a file encrypted end to end, download and check it, share it, trash and
// restore, and show what the mirror holds. Everything stays on this machine.
//
//   vt-demo [--size MiB] [--keep]
//
// --size sets the demo file's size (default 24 MiB); --keep leaves the data folder in place.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "framework/crypto/DataEncoding.h"
#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "framework/store/SettingsStore.h"
#include "framework/store/VTPaths.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

using Steady = std::chrono::steady_clock;

// Measured on the steady clock, which never steps back, so a change of the system time during a
// transfer cannot distort the printed rates.
double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// std::endl flushes, so each line is visible before the next, possibly slow, step begins.
void step(const std::string& text) { std::cout << "- " << text << std::endl; }

// Reads the whole file into memory before hashing it, so memory use grows with the file: at the
// largest accepted --size of 4096 a call holds 4 GiB.
std::string fileDigest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named bytes instead of a string.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return vt::sha256Hex(vt::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each step builds on the ids and files of the ones before, so their order matters. The result is
// the process's exit code: 0 when the download matched its source and the final path lookup
// succeeded, else 1. Failures thrown on the way go to main, and the data folder then stays on
// disk.
int run(std::int64_t sizeMiB, bool keep) {
    // Declared first and therefore destroyed last, so the service is still there when an exception
    // unwinds the engine.
    vt::testing::TestService service;
    step("test service listening at " + service.baseURL());

    // mkdtemp writes the generated name over the X characters in place, so the template has to be
    // a mutable string of its own.
    std::string folder = (std::filesystem::temp_directory_path() / "vantrel-demo-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make a data folder");
    // Taken only after mkdtemp has filled in the real name. VT_HOME is then set before the first
    // call to a store or the engine.
    const std::filesystem::path home = folder;
    ::setenv("VT_HOME", home.c_str(), 1);
    step("data folder " + home.string());

    const auto session = vt::testing::signedInSession(service, vt::base64URL(vt::crypto::randomBytes(32)),
                                                      vt::Clock::nowMs(), "Demo Mac");
    // Engine::current() is handed no session, so the session has to be saved before it is called.
    vt::SessionStore::save(session);
    step("signed in as " + session.email + " (session.json written privately)");

    auto engine = vt::Engine::current();
    step("engine built; first sync applied " + std::to_string(engine->sync()) + " nodes");

    const auto docs = engine->createFolderAvoidingConflicts(std::string(vt::DriveMirror::rootId), "Documents");
    // Found by path, while docs is held by id. The later steps trash and restore docs and expect
    // this folder to go and come back with it.
    const auto deep = engine->ensureFolder("Documents/Projects/2026");
    step("folders \"" + docs.name + "\" and \"Documents/Projects/2026\" created (id " + deep.id + ")");

    // The inner block closes the stream, and so flushes it, before the file is hashed and
    // uploaded.
    const std::filesystem::path source = home / "demo-source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        // Written 1 MiB at a time, so making the file needs only one chunk of memory; the default
        // 24 makes 24 writes, 25165824 bytes.
        const std::int64_t chunk = 1 << 20;
        for (std::int64_t i = 0; i < sizeMiB; ++i) {
            const auto bytes = vt::crypto::randomBytes(static_cast<std::size_t>(chunk));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Hashed before any transfer, as the reference for the downloaded copy.
    const std::string sourceDigest = fileDigest(source);

    auto started = Steady::now();
    const auto uploaded = engine->upload(source, deep.id, "Quarterly report.pdf", {.autoRename = true});
    double seconds = secondsSince(started);
    step("uploaded \"" + uploaded.name + "\" (" + std::to_string(sizeMiB) + " MiB) at the default gentle speed in " +
         std::to_string(seconds) + " s, " + std::to_string(static_cast<double>(sizeMiB) / seconds) + " MiB/s");

    // The default "gentle" speed caps uploads; an engine takes the rate from the settings when it
    // is built and again after every finished part, so a fresh engine starts at full speed.
    vt::SettingsStore::update([](vt::DriveSettings& s) { s.uploadSpeed = vt::DriveSettings::UploadSpeed::fast; });
    engine = vt::Engine::current();
    started = Steady::now();
    // Same folder and same name as the first upload; autoRename gives this one another name
    // instead of failing or replacing, so the first file keeps the name looked up at the end.
    const auto again = engine->upload(source, deep.id, "Quarterly report.pdf", {.autoRename = true});
    seconds = secondsSince(started);
    step("at full speed, the same name again became \"" + again.name + "\" in " + std::to_string(seconds) + " s, " +
         std::to_string(static_cast<double>(sizeMiB) / seconds) + " MiB/s");

    const std::filesystem::path copy = home / "demo-download.bin";
    started = Steady::now();
    engine->download(uploaded, copy);
    seconds = secondsSince(started);
    // A mismatch does not stop the run: it is printed, the later steps still happen, and the exit
    // code becomes 1.
    const bool same = fileDigest(copy) == sourceDigest;
    step("downloaded in " + std::to_string(seconds) + " s, " + std::to_string(static_cast<double>(sizeMiB) / seconds) +
         " MiB/s; contents " + (same ? "identical" : "DIFFERENT"));

    const auto link = engine->createShareLink(uploaded.id, std::nullopt);
    step("share link " + link.id + " made (the file key travels only in the link's fragment)");
    engine->revokeShare(link.id);
    step("share link revoked");

    engine->trash(docs.id);
    step("\"Documents\" moved to the trash; " + std::to_string(engine->mirror().trashRoots().size()) + " item(s) in the trash");
    const auto restored = engine->restoreAvoidingConflicts(docs.id, std::nullopt);
    step("restored as \"" + restored.name + "\"");

    // Succeeds only if the restored folder is called "Documents" again and still holds its
    // subfolders and the first upload, so it checks the restore as well as the lookup.
    const auto path = engine->nodeAtPath("Documents/Projects/2026/Quarterly report.pdf");
    step(std::string("path lookup ") + (path ? "finds the file again" : "FAILED"));
    step("the mirror holds " + std::to_string(engine->mirror().changed(-1).size()) + " nodes; service saw " +
         std::to_string(service.arrivals()) + " requests");

    // Lets go of the engine before the folder it works in is deleted.
    engine.reset();
    if (!keep) {
        // With an error code passed, remove_all reports a failed deletion there instead of
        // throwing, so leftovers do not turn a good run into a failed one.
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return same && path ? 0 : 1;
}

}  // namespace

// Exit codes: 0 for a good run, 1 for a failed check or an exception, 2 for bad arguments. A
// repeated --size overrides the earlier one.
int main(int argc, char** argv) {
    std::int64_t sizeMiB = 24;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // A --size with no value after it fails this test and ends in the usage message.
        if (flag == "--size" && i + 1 < argc) {
            // Stepping i consumes the value, so it is not read as a flag next. Text without digits
            // gives 0, and a number too large gives the largest long long; the range check refuses
            // both.
            sizeMiB = std::strtoll(argv[++i], nullptr, 10);
            if (sizeMiB < 1 || sizeMiB > 4096) {
                std::cerr << "--size takes 1 to 4096 (MiB)\n";
                return 2;
            }
        } else if (flag == "--keep") {
            keep = true;
        } else {
            std::cerr << "usage: vt-demo [--size MiB] [--keep]\n";
            return 2;
        }
    }
    try {
        return run(sizeMiB, keep);
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}

// Runs the loopback test service on its own, for the demo and the benchmarks.
//
//   vt-test-service [--port N] [--token TEXT] [--prefix /api] [--seed FILE]
//                   [--pieces-per-part N] [--no-direct] [--sign-in FOLDER]
//
// Prints two lines, "url <base URL>" and "token <bearer token>", then serves until it reads end
// of input or is interrupted. --sign-in makes FOLDER the data folder of a device signed in to
// the service's account (a new master key), written before the two lines are printed.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "framework/crypto/DataEncoding.h"
#include "framework/store/SessionStore.h"
#include "platform/crypto/Random.h"
#include "platform/tasks/Clock.h"
#include "testing/LocalDevice.h"
#include "testing/TestService.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

int usage() {
    std::cerr << "usage: vt-test-service [--port N] [--token TEXT] [--prefix /api] [--seed FILE] [--pieces-per-part N] [--no-direct] [--sign-in FOLDER]\n";
    return 2;
}

bool number(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    vt::testing::TestService::Options options;
    options.journalBodyLimit = 4096;    // a long run must not keep every part it was sent
    options.journalCapacity = 10000;
    std::string seedFile;
    long piecesPerPart = 0;
    bool direct = true;
    std::string signInFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long n = 0;
        if (flag == "--port") {
            const char* v = value();
            if (!v || !number(v, 1, 65535, n)) return usage();
            options.port = static_cast<int>(n);
        } else if (flag == "--token") {
            const char* v = value();
            if (!v || !*v) return usage();
            options.token = v;
        } else if (flag == "--prefix") {
            const char* v = value();
            if (!v) return usage();
            options.pathPrefix = v;
        } else if (flag == "--seed") {
            const char* v = value();
            if (!v) return usage();
            seedFile = v;
        } else if (flag == "--pieces-per-part") {
            const char* v = value();
            if (!v || !number(v, 1, 1024, n)) return usage();
            piecesPerPart = n;
        } else if (flag == "--sign-in") {
            const char* v = value();
            if (!v || !*v) return usage();
            signInFolder = v;
        } else if (flag == "--no-direct") {
            direct = false;
        } else {
            return usage();
        }
    }

    try {
        vt::testing::TestService service(options);
        if (!seedFile.empty()) {
            std::ifstream in(seedFile);
            if (!in) {
                std::cerr << "vt-test-service: can't read the seed file\n";
                return 1;
            }
            std::stringstream text;
            text << in.rdbuf();
            service.seed(vt::json::parse(text.str()));
        }
        if (piecesPerPart > 0) service.setPiecesPerPart(piecesPerPart);
        service.setDirectUploads(direct);
        service.setDirectReads(direct);

        if (!signInFolder.empty()) {
            // The data folder is made private from the start: it will hold the session's keys.
            ::setenv("VT_HOME", signInFolder.c_str(), 1);
            vt::SessionStore::save(vt::testing::signedInSession(
                service, vt::base64URL(vt::crypto::randomBytes(32)), vt::Clock::nowMs(), "This Computer"));
        }

        std::cout << "url " << service.baseURL() << "\n" << "token " << service.token() << std::endl;

        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // Serve until stdin closes (the parent went away) or a signal arrives.
        std::thread reader([] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            interrupted = 1;
        });
        reader.detach();
        while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (const std::exception& error) {
        std::cerr << "vt-test-service: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

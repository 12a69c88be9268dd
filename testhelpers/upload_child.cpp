// A second process for the upload tests: uploads one file into the root folder with the session
// given on the command line, on the mirror of the data folder in VT_HOME. The tests kill it while
// it uploads and check that their own upload of the same file resumes its session.
//
//   upload_child <server URL> <token> <account id> <master key> <file> <name>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "framework/engine/Engine.h"
#include "framework/store/DriveMirror.h"
#include "framework/store/VTPaths.h"
#include "platform/tasks/Clock.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: upload_child <server URL> <token> <account id> <master key> <file> <name>\n";
        return 2;
    }
    try {
        vt::StoredSession session;
        session.serverURL = argv[1];
        session.token = argv[2];
        session.accountId = argv[3];
        session.email = "child@example.com";
        session.deviceId = "child";
        session.deviceName = "Child";
        session.masterKey = argv[4];
        session.signedInAt = vt::Clock::nowMs();
        auto mirror = std::make_shared<vt::DriveMirror>(vt::VTPaths::database());
        vt::Engine engine(session, mirror);
        engine.upload(argv[5], "root", argv[6]);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "upload_child: " << error.what() << "\n";
        return 1;
    }
}

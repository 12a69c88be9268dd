#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "framework/store/SessionStore.h"
#include "framework/streaming/StreamingDrive.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::streamingtest {

// Snapshots wait in the outbox until a test lets them go, and new files don't wait to settle.
inline constexpr StreamingDrive::Options heldUploads{.uploadLanes = 0, .newFileSettleMs = 0};

// A signed-in device whose streaming drive sits on the same data folder and mirror as the
// engine fixture; the service plays another device that changes the tree.
class StreamingTest : public enginetest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        SessionStore::save(session);
        drive = makeDrive(home.path());
    }
    void TearDown() override {
        drive.reset();
        EngineTest::TearDown();
    }

    // A drive on the data folder and the fixture's mirror, with uploads held (uploadsOn()).
    std::shared_ptr<StreamingDrive> makeDrive(const std::filesystem::path& dataDir) {
        return StreamingDrive::create(dataDir, mirror, 1'000'000'000, heldUploads);
    }

    // Lets item uploads run, as many at once as the drive allows by default.
    void uploadsOn(int lanes = StreamingDrive::Options{}.uploadLanes) {
        drive->setUploadLanes(lanes);
        drive->resumeUploads();
    }
    // Holds item uploads that have not started.
    void uploadsOff() { drive->setUploadLanes(0); }

    // Pulls the service's tree into the mirror through the drive's own engine.
    void sync() { drive->engine()->sync(); }

    std::uint64_t idOf(const std::string& name, std::uint64_t dir = StreamingDrive::rootID) { return drive->lookup(name, dir).id; }

    std::shared_ptr<StreamingDrive> drive;
};

// The errno an operation fails with, or 0 when it succeeds.
inline int errnoOf(const std::function<void()>& operation) {
    try {
        operation();
        return 0;
    } catch (...) {
        return StreamingDrive::errnoFor(std::current_exception());
    }
}

}  // namespace vt::streamingtest

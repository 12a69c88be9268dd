#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "framework/store/SessionStore.h"
#include "framework/streaming/StreamingDrive.h"
#include "tests/engine/EngineTestSupport.h"

namespace vt::streamingtest {

// A signed-in device whose streaming drive sits on the same data folder and mirror as the
// engine fixture; the service plays another device that changes the tree.
class StreamingTest : public enginetest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Snapshots wait in the outbox unless a test lets them go (uploadsOn()).
        StreamingDrive::uploadLanes = 0;
        StreamingDrive::newFileSettleMs = 0;
        SessionStore::save(session);
        drive = StreamingDrive::create(home.path(), mirror, 1'000'000'000);
    }
    void TearDown() override {
        drive.reset();
        StreamingDrive::uploadLanes = 4;
        StreamingDrive::newFileSettleMs = 1000;
        EngineTest::TearDown();
    }

    // Lets item uploads run, as many at once as the drive allows by default.
    void uploadsOn(int lanes = 4) {
        StreamingDrive::uploadLanes = lanes;
        drive->resumeUploads();
    }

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

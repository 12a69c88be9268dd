#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "framework/store/DriveMirror.h"
#include "framework/store/SessionStore.h"
#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/StreamingDrive.h"
#include "platform/fs/FileSystem.h"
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
        drive->outbox().setUploadLanes(lanes);
        drive->outbox().resumeUploads();
    }
    // Holds item uploads that have not started.
    void uploadsOff() { drive->outbox().setUploadLanes(0); }

    // Pulls the service's tree into the mirror through the drive's own engine.
    void sync() { drive->engine()->sync(); }

    std::uint64_t idOf(const std::string& name, std::uint64_t dir = StreamingDrive::rootID) { return drive->lookup(name, dir).id; }

    // Another device puts a file on the service; the shared mirror learns of it at once.
    LocalNode putRemote(const std::string& parentId, const std::string& name, const std::string& contents,
                        std::optional<std::string> replacing = std::nullopt, std::optional<std::int64_t> mtime = std::nullopt) {
        const auto file = home.path() / ("source-" + std::to_string(++sources_));
        std::ofstream(file, std::ios::binary) << contents;
        return engine->upload(file, parentId, name, {.replacing = std::move(replacing), .mtime = mtime});
    }

    // The service's contents of a node, as another device downloads them.
    std::string remoteText(const std::string& nodeId) {
        sync();
        const auto node = mirror->node(nodeId);
        if (!node) return "<missing>";
        const auto copy = home.path() / "downloaded";
        engine->download(*node, copy);
        return fs::readFile(copy);
    }

    // The live files of a folder on the service: name -> node id.
    std::map<std::string, std::string> remoteFiles(const std::string& parentId = "root") {
        std::map<std::string, std::string> out;
        for (const auto& n : service->nodes()) {
            if (n.isFolder() || n.deletedAt || n.purged || n.parentId != parentId) continue;
            out[open(n.nameEnc)] = n.id;
        }
        return out;
    }

    // The live files of a folder on the service with their contents: name -> contents.
    std::map<std::string, std::string> remoteTexts(const std::string& parentId = "root") {
        std::map<std::string, std::string> out;
        for (const auto& [name, id] : remoteFiles(parentId)) out[name] = remoteText(id);
        return out;
    }

    // New contents written through the drive while it is open for writing; the writer closes.
    void save(std::uint64_t id, const std::string& contents, bool keepRead = false) {
        drive->open(id, true, true);
        drive->setSize(id, 0);
        drive->write(id, 0, bytesOf(contents));
        drive->close(id, keepRead, false);
    }

    bool drained() { return drive->waitForUploads(60); }

    // A snapshot of a file in the root as a run records it.
    static StreamingDrive::UploadManifest snapshotOf(const std::string& name, std::optional<std::int64_t> createdAt = std::nullopt) {
        StreamingDrive::UploadManifest m;
        m.id = StreamingDrive::newKey();
        m.parentId = "root";
        m.name = name;
        m.mtime = 1'650'000'000'000;
        m.createdAt = createdAt;
        return m;
    }
    // Leaves a snapshot in the outbox, as a run that ended before its upload does.
    void leave(const StreamingDrive::UploadManifest& m, const std::string& bytes) {
        std::ofstream(drive->outboxDir() / (m.id + ".data"), std::ios::binary) << bytes;
        std::ofstream(drive->outboxDir() / (m.id + ".json")) << m.encode();
    }

    // From now on every read of these nodes' rows in the mirror fails, as a read of a damaged
    // database does; the other rows read as before. mendRows() undoes it.
    void breakRows(const std::vector<std::string>& nodeIds) {
        std::string listed;
        for (const auto& id : nodeIds) listed += (listed.empty() ? "'" : ",'") + id + "'";
        mirror->db.exec("ALTER TABLE nodes RENAME TO nodes_whole; CREATE VIEW nodes AS SELECT id,parent_id,type,CASE WHEN id IN (" +
                        listed +
                        ") THEN json('damaged') ELSE name END AS name,name_tag,size,enc_size,content_id,wrapped_key,version,"
                        "mtime,ctime,deleted_at,purged,seq FROM nodes_whole");
    }
    void mendRows() { mirror->db.exec("DROP VIEW nodes; ALTER TABLE nodes_whole RENAME TO nodes"); }

    // Upload sessions the service completed since its journal was last cleared.
    std::size_t completions() const {
        std::size_t n = 0;
        for (const auto& e : service->requests("POST", "/v1/uploads/")) n += e.path.ends_with("/complete");
        return n;
    }

    std::shared_ptr<StreamingDrive> drive;

private:
    int sources_ = 0;
};

// Routes of an upload's start and completion, for faults and arrivals.
inline constexpr const char* kUploadStart = "/?v1/uploads";
inline constexpr const char* kUploadComplete = "/?v1/uploads/.*/complete";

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

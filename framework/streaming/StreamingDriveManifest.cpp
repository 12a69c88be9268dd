// The host-facing outbox operations.

#include "framework/streaming/DriveOutbox.h"
#include "framework/streaming/DriveStaging.h"
#include "framework/streaming/DriveTree.h"
#include "framework/streaming/StreamingDrive.h"

namespace vt {

// ---- The outbox, for the host ----

bool StreamingDrive::hasUploadsInFlight() { return outbox_->hasUploadsInFlight(); }

void StreamingDrive::flushAll() {
    // A dirty file still open for writing is passed over, the same test renameOnce makes before it
    // schedules a flush; this call does not come back to it once it closes.
    const auto collected = tree_->select([](const Item& it) { return it.dirty && !it.openWrite; });
    for (const auto& it : collected) outbox_->scheduleFlush(it);
}

bool StreamingDrive::waitForUploads(double timeout) { return outbox_->waitForUploads(timeout); }

}  // namespace vt

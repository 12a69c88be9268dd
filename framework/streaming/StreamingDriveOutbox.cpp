#include "framework/streaming/StreamingDrive.h"

namespace vt {

void StreamingDrive::flushAll() {}
bool StreamingDrive::waitForUploads(double) { return true; }
// Uploads are not built yet: snapshots wait in the outbox until they are.
void StreamingDrive::kickOutbox() {}

}  // namespace vt
